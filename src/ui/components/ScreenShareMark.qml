import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvelo

// While the screen is shown: a red pill at the top of the call, so nobody forgets that the
// peer sees it; its button ends the showing.
Rectangle {
    id: mark

    required property ScreenSharing sharing

    objectName: "screenShareMark"
    // Also says so when the screen could not be shown.
    visible: sharing.sharing || sharing.errorText !== ""
    radius: height / 2
    color: sharing.sharing ? "#C62828" : "#424242"
    implicitWidth: row.implicitWidth + 24
    implicitHeight: 36

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        GlyphIcon {
            glyph: "screen_share"
            size: 20
            color: "white"
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: mark.sharing.sharing ? "Вы показываете экран" : mark.sharing.errorText
            color: "white"
            font.pixelSize: 14
            anchors.verticalCenter: parent.verticalCenter
        }
        AbstractButton {
            id: stopButton
            objectName: "screenShareMarkStop"
            visible: mark.sharing.sharing
            text: "Остановить показ"
            Accessible.name: text
            padding: 2
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Text {
                text: stopButton.text
                color: "white"
                font.pixelSize: 14
                font.underline: true
            }
            // Keyboard: a visible ring when focused (white, on the red), Return presses it.
            FocusRing { radius: 4; border.color: "white" }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            HoverHandler { cursorShape: Qt.PointingHandCursor }
            onClicked: mark.sharing.stop()
        }
    }
}
