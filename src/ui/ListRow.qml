import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// A list row with the theme's content padding (16 at the sides, none above and below).
ItemDelegate {
    leftPadding: Theme.listRowHorizontalPadding
    rightPadding: Theme.listRowHorizontalPadding
    topPadding: Theme.listRowVerticalPadding
    bottomPadding: Theme.listRowVerticalPadding
}
