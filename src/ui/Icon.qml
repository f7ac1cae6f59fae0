import QtQuick
import Tarvelo

// One glyph of the Material Icons font.
Text {
    property int glyph
    property real size: 24

    text: String.fromCodePoint(glyph)
    font.family: Theme.iconFontFamily
    font.pixelSize: size
    color: Theme.onSurface
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
