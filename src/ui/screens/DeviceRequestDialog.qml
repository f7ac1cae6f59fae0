import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The old device's answer to a request by phone: shows the requesting device's fingerprint and
// the code to type there. Modal; closes with `decision.decide(consent)`.
Dialog {
    id: dialog

    property DeviceRequestDecision decision

    objectName: "deviceRequestDialog"
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 400)
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 24

    // Closing at once: the screen behind may go away right after the answer.
    exit: null

    background: Rectangle {
        color: Theme.surfaceContainerHigh
        radius: 28
    }

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }

    header: ColumnLayout {
        spacing: 12
        GlyphIcon {
            glyph: "devices_other"
            color: Theme.secondary
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 24
        }
        Label {
            text: "Впустить новое устройство?"
            font.pixelSize: 22
            color: Theme.onSurface
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
        }
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 12

        MutedText {
            text: "Кто-то входит в ваш аккаунт по вашему номеру. Если это не вы — откажите: человек с вашим номером может слать такие запросы."
            Layout.fillWidth: true
        }
        Label {
            text: "Отпечаток устройства — сверьте с тем, что показано на нём"
            color: Theme.onSurfaceVariant
            font.pixelSize: 12
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
            Layout.topMargin: 4
        }
        FingerprintText {
            objectName: "fingerprint"
            text: dialog.decision ? dialog.decision.fingerprint : ""
            font.pixelSize: 14
            Layout.fillWidth: true
        }
        Label {
            text: "Код для ввода на новом устройстве"
            color: Theme.onSurfaceVariant
            font.pixelSize: 12
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
        }
        TextEdit {
            objectName: "code"
            readOnly: true
            selectByMouse: true
            text: dialog.decision ? dialog.decision.code : ""
            font.family: "monospace"
            font.pixelSize: 34
            font.letterSpacing: 6
            color: Theme.onSurface
            Layout.alignment: Qt.AlignHCenter
        }
    }

    footer: DialogButtons {
        TextLinkButton {
            objectName: "refuseButton"
            text: "Отказать"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
        }
        TextLinkButton {
            objectName: "admitButton"
            text: "Впустить"
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
        }
    }

    onAccepted: if (decision) decision.decide(true)
    onRejected: if (decision) decision.decide(false)
}
