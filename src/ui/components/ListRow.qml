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
    // In a list the current row is marked while the list has the keyboard.
    FocusRing {
        radius: 4
        anchors.margins: 2
        shown: row.visualFocus || (row.ListView.view !== null && row.ListView.isCurrentItem && row.ListView.view.activeFocus)
    }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
