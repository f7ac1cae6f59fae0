import QtQuick
import QtMultimedia
import Tarvelo

// Where one video stream of the call is drawn: the engine's renderer hands its frames to the
// sink of the video output here, scaled to cover the slot.
Item {
    id: slot

    property VideoRenderer renderer
    property bool mirrored: false
    property real radius: 0
    // Drawn beneath the video, so it shows until the first frame covers it.
    default property alias placeholder: placeholderArea.data
    // No picture comes (the camera is off): the placeholder, not the last frame.
    property bool paused: false
    // True while a frame is drawn.
    readonly property bool showingVideo: output.sourceRect.width > 0 && !paused

    clip: true

    Rectangle { anchors.fill: parent; color: slot.radius > 0 ? "#1A1A1A" : "black"; radius: slot.radius }

    Item {
        id: placeholderArea
        anchors.fill: parent
        visible: !slot.showingVideo
    }

    VideoOutput {
        id: output
        objectName: "videoOutput"
        anchors.fill: parent
        visible: !slot.paused
        fillMode: VideoOutput.PreserveAspectCrop
        transform: Scale { origin.x: output.width / 2; xScale: slot.mirrored ? -1 : 1 }
        // Rounded corners: the picture is drawn into a texture and cut by a small shader.
        layer.enabled: slot.radius > 0
        layer.effect: ShaderEffect {
            property size size: Qt.size(width, height)
            property real radius: slot.radius // qmllint disable unqualified
            fragmentShader: "shaders/rounded_corners.frag.qsb"
        }
    }

    function attach() {
        if (renderer)
            renderer.videoSink = output.videoSink
    }

    onRendererChanged: attach()
    Component.onCompleted: attach()
    Component.onDestruction: if (renderer && renderer.videoSink === output.videoSink) renderer.videoSink = null
}
