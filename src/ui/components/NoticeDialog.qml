import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// A modal dialog with a title, paragraphs and one or two buttons. `accepted()` on the confirming
// button; `rejected()` on the other one (or on dismissal when `dismissible`).
Dialog {
    id: dialog

    property list<string> paragraphs
    property string caption
    property string fingerprint
    property string acceptText: "Понятно"
    property string rejectText
    property bool dismissible: false

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 400)
    modal: true
    closePolicy: dismissible ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    padding: 24
    topPadding: 16

    // Closing at once: the screen behind may go away right after the answer.
    exit: null

    background: Rectangle {
        color: Theme.surfaceContainerHigh
        radius: 28
    }

    // The same dimming as every other dialog of the application (the style's own lightens a
    // dark screen).
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }

    header: Label {
        visible: dialog.title !== ""
        text: dialog.title
        color: Theme.onSurface
        font.pixelSize: 22
        wrapMode: Text.WordWrap
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 12

        Repeater {
            model: dialog.paragraphs
            MutedText {
                required property string modelData
                text: modelData
                Layout.fillWidth: true
            }
        }
        Label {
            visible: dialog.caption !== ""
            text: dialog.caption
            color: Theme.onSurfaceVariant
            font.pixelSize: 12
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Layout.topMargin: 4
        }
        FingerprintText {
            visible: dialog.fingerprint !== ""
            text: dialog.fingerprint
            font.pixelSize: 14
            Layout.fillWidth: true
        }
    }

    footer: DialogButtons {
        TextLinkButton {
            visible: dialog.rejectText !== ""
            text: dialog.rejectText
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
        }
        TextLinkButton {
            text: dialog.acceptText
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
        }
    }
}
