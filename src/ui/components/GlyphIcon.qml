import QtQuick
import Tarvelo

// One Material Icons glyph, named by its ligature ("qr_code_scanner", "delete", ...).
Text {
    property string glyph
    property real size: 24

    text: glyph
    font.family: Theme.iconFontFamily
    font.pixelSize: size
    color: Theme.onSurface
    // One glyph-sized line, so that rows centre the glyph itself.
    lineHeightMode: Text.FixedHeight
    lineHeight: size
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
