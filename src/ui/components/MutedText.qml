import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// Secondary explanatory text that wraps to its width.
Label {
    wrapMode: Text.WordWrap
    color: Theme.onSurfaceVariant
    font.pixelSize: 14
    lineHeight: 1.15
}
