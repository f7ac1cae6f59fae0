import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// The label above a text field.
Label {
    color: Theme.primary
    font.pixelSize: 12
    font.weight: Font.Medium
}
