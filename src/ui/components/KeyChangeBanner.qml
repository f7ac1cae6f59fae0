import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The strip that counts the contacts whose keys changed; takes no space when there is none.
ItemDelegate {
    id: banner
    Accessible.name: banner.message

    required property ContactListModel contacts

    readonly property int pending: contacts.keyChangeCount
    readonly property string message: pending === 1
        ? "У контакта «" + contacts.firstKeyChangeName + "» сменился ключ — проверьте, прежде чем звонить"
        : "Ключ сменился у " + pending + " контактов — проверьте, прежде чем звонить"

    visible: pending > 0
    height: visible ? implicitHeight : 0
    Layout.fillWidth: true
    Layout.preferredHeight: visible ? implicitHeight : 0
    padding: 12
    leftPadding: 16

    background: Rectangle { color: Theme.errorContainer }

    contentItem: RowLayout {
        spacing: 12
        GlyphIcon { glyph: "gpp_maybe"; color: Theme.onErrorContainer }
        Label {
            objectName: "keyChangeText"
            text: banner.message
            color: Theme.onErrorContainer
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        GlyphIcon { glyph: "chevron_right"; color: Theme.onErrorContainer }
    }

    // The first contact in the book's name order; the others follow one decision at a time.
    onClicked: {
        dialog.active = true
        const made = dialog.item as KeyChangeDialog
        made.openFor(contacts, contacts.firstKeyChangeAddress)
    }

    // Made the first time it is wanted: home opens without it.
    Loader {
        id: dialog
        active: false
        sourceComponent: Component { KeyChangeDialog {} }
    }

    FocusRing { radius: 0; anchors.margins: 2 }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
