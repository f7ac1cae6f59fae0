import QtQuick
import Tarvelo

// Where one video stream of the call is drawn. The engine's renderer draws into a GStreamer
// Qt 6 video item created here; without that QML module (gstreamer1.0-qt6) the slot stays dark.
Item {
    id: slot

    property QtObject renderer
    property bool mirrored: false
    property real radius: 0
    // Drawn beneath the video, so it shows until the first frame covers it (and where there is
    // no GStreamer Qt 6 module at all).
    default property alias placeholder: placeholderArea.data
    readonly property bool hasVideoItem: sink !== null
    property Item sink: null

    clip: true

    Rectangle { anchors.fill: parent; color: slot.radius > 0 ? "#1A1A1A" : "black"; radius: slot.radius }

    Item {
        id: placeholderArea
        anchors.fill: parent
    }

    function attach() {
        if (!renderer)
            return
        if (!sink) {
            try {
                sink = Qt.createQmlObject(
                    'import org.freedesktop.gstreamer.Qt6GLVideoItem; GstGLQt6VideoItem { anchors.fill: parent }',
                    surface, "VideoSlot")
            } catch (error) {
                sink = null
            }
        }
        if (sink)
            renderer.videoItem = sink
    }

    onRendererChanged: attach()
    Component.onCompleted: attach()
    Component.onDestruction: if (renderer && sink && renderer.videoItem === sink) renderer.videoItem = null

    Item {
        id: surface
        anchors.fill: parent
        transform: Scale { origin.x: surface.width / 2; xScale: slot.mirrored ? -1 : 1 }
    }
}
