import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// A list row with the theme's content padding (16 at the sides, none above and below).
ItemDelegate {
    id: row
    leftPadding: Theme.listRowHorizontalPadding
    rightPadding: Theme.listRowHorizontalPadding
    topPadding: Theme.listRowVerticalPadding
    bottomPadding: Theme.listRowVerticalPadding

    // Keyboard: a visible ring when focused, Return and Enter press it like Space.
    // In a list the row that holds the keyboard is marked however the keyboard came to it.
    FocusRing {
        radius: 4
        anchors.margins: 2
        shown: row.activeFocus && (row.visualFocus || row.ListView.view !== null)
    }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
