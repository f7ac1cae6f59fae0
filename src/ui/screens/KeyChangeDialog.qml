import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// showKeyChangeDialog: the risk of a changed key, the old and the new key, and the decision.
// Dismissing it any other way than with its two buttons decides nothing.
AppDialog {
    id: box

    property ContactListModel contacts
    // The contact the decision is about, as it was when the dialog opened.
    property string contactAddress
    property string contactName
    property string oldFingerprint
    property string newFingerprint

    // Opens the dialog for the contact; false (and nothing shown) when it has no pending change.
    function openFor(book, address) {
        const found = book.contact(address)
        if (!found.keyChange)
            return false
        contacts = book
        contactAddress = found.address
        contactName = found.name
        oldFingerprint = found.fingerprint
        newFingerprint = found.newFingerprint
        open()
        return true
    }
    readonly property string referenceName: contactName !== "" ? contactName : "этого контакта"

    objectName: "keyChangeDialog"
    header: ColumnLayout {
        spacing: 12
        GlyphIcon { glyph: "gpp_maybe"; color: Theme.error; Layout.alignment: Qt.AlignHCenter; Layout.topMargin: 12 }
        Label {
            objectName: "keyChangeTitle"
            text: "У «" + box.contactName + "» сменился ключ"
            font.pixelSize: 22
            color: Theme.onSurface
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
        }
    }

    contentItem: FocusFlickable {
        // Scrolls rather than reaching the window's edges in a short window.
        implicitHeight: Math.min(contentHeight, 420, box.parent ? box.parent.height - 260 : 420)
        contentHeight: contentItem.childrenRect.height
        clip: true

        ColumnLayout {
            width: parent.width
            spacing: 12

            Label {
                objectName: "keyChangeBody"
                text: "Так бывает после переустановки приложения — тогда всё в порядке. Но точно так же выглядела бы подмена: за номером "
                      + box.referenceName + " мог встать чужой ключ, и звонки пошли бы не туда.\n\nПока вы не решите, звонки уходят на прежний ключ."
                wrapMode: Text.Wrap
                color: Theme.onSurfaceVariant
                Layout.fillWidth: true
            }
            Fingerprint { label: "Прежний ключ"; value: box.oldFingerprint; Layout.fillWidth: true }
            Fingerprint { label: "Новый ключ"; value: box.newFingerprint; Layout.fillWidth: true }
            Label {
                text: "Свяжитесь другим способом и спросите, переустанавливал ли собеседник приложение. Примете новый ключ — код безопасности придётся сверить заново."
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.outline
                Layout.fillWidth: true
            }
        }
    }

    // Only these two buttons decide; they are not dialog roles, so that no other way of closing
    // the dialog counts as a decision.
    footer: Item {
        implicitHeight: buttons.implicitHeight + 28
        RowLayout {
            id: buttons
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: 8
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 8
            Item { Layout.fillWidth: true }
            TextLinkButton {
                objectName: "rejectKey"
                text: "Отклонить"
                onClicked: { box.contacts.rejectPendingKey(box.contactAddress); box.close() }
            }
            FilledButton {
                objectName: "acceptKey"
                text: "Принять новый ключ"
                onClicked: { box.contacts.acceptPendingKey(box.contactAddress); box.close() }
            }
        }
    }

    component Fingerprint: RowLayout {
        property string label
        property string value
        spacing: 8
        Label {
            text: parent.label
            font.pixelSize: 12
            color: Theme.outline
            Layout.preferredWidth: 96
            Layout.alignment: Qt.AlignTop
            wrapMode: Text.Wrap
        }
        TextEdit {
            text: parent.value
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.family: "monospace"
            font.pixelSize: 13
            color: Theme.onSurface
            Layout.fillWidth: true
        }
    }
}
