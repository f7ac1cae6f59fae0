import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// A one-line text field that shows the start of its text whenever it is not being edited, so a
// long name or link reads from its first letter.
TextField {
    id: field

    function showStart() {
        if (!activeFocus) {
            cursorPosition = 0
            ensureVisible(0)
        }
    }
    onTextChanged: showStart()
    onActiveFocusChanged: showStart()
}
