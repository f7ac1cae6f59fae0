pragma Singleton
import QtQuick
import Tarvelo

// showKeyChangeDialog: opens the decision about a contact's changed keys over the current window.
QtObject {
    property Component dialog: Component { KeyChangeDialogBox {} }

    // Returns the dialog, or null when the contact has no pending change.
    // `near` is any item of the window the dialog belongs to.
    function open(contacts, address, near) {
        const contact = contacts.contact(address)
        if (!contact.keyChange)
            return null
        const box = dialog.createObject(near || AppShell.stack, { contacts: contacts, contact: contact })
        box.closed.connect(() => box.destroy())
        box.open()
        return box
    }
}
