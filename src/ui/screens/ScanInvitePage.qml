import QtQuick
import QtQuick.Controls.Material
import QtMultimedia
import Tarvelo

// The one camera screen: reads QR codes anywhere in the picture and closes with the first one
// of the kind it was opened for (`finished(value)`; null when the user left).
ScreenPage {
    id: page

    // "invite" or "transfer"
    property string expecting: "invite"
    readonly property alias scanner: scanner

    title: "Сканировать код"

    actions: [
        GlyphButton {
            glyph: scanner.torch ? "flashlight_off" : "flashlight_on"
            tip: "Подсветка"
            onClicked: scanner.toggleTorch()
        },
        GlyphButton {
            glyph: "cameraswitch"
            tip: "Другая камера"
            onClicked: scanner.switchCamera()
        }
    ]

    CameraScanner {
        id: scanner
        expecting: page.expecting
        videoOutput: output
        active: Qt.application.state === Qt.ApplicationActive // qmllint disable type
        onAccepted: value => page.close(value)
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    VideoOutput {
        id: output
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectCrop
        visible: scanner.problemText === ""
    }

    Rectangle {
        objectName: "aim"
        visible: scanner.problemText === ""
        anchors.centerIn: parent
        width: 240
        height: 240
        radius: 16
        color: "transparent"
        border.width: 2
        border.color: Qt.rgba(1, 1, 1, 0.7)
    }

    Label {
        objectName: "message"
        visible: scanner.problemText === ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.bottomMargin: 48
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: scanner.message
        color: scanner.rejected ? Theme.error : Qt.rgba(1, 1, 1, 0.7)
    }

    // _CameraProblem: what replaces the picture when the camera cannot be used.
    Column {
        objectName: "cameraProblem"
        visible: scanner.problemText !== ""
        anchors.centerIn: parent
        width: parent.width - 64
        spacing: 16

        GlyphIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            glyph: "no_photography"
            size: 48
            color: Qt.rgba(1, 1, 1, 0.7)
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: scanner.problemText
            color: "white"
        }
    }
}
