import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// A text button in the primary colour, with an optional leading icon.
Button {
    id: control

    // With its own content item the label is not the accessible name by itself.
    Accessible.name: text

    property string glyph
    readonly property color labelColor: enabled ? Theme.primary : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)

    flat: true
    font.capitalization: Font.MixedCase

    contentItem: RowLayout {
        spacing: 8
        GlyphIcon {
            visible: control.glyph !== ""
            glyph: control.glyph
            size: 18
            color: control.labelColor
        }
        Text {
            text: control.text
            font: control.font
            color: control.labelColor
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
    }

    // Keyboard: a visible ring when focused, Return and Enter press it like Space.
    FocusRing { radius: Theme.buttonRadius + 3 }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
