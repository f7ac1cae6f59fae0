import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// A round icon button with a tooltip, for title bars and fields.
ToolButton {
    id: control

    property string glyph
    property string tip
    property color tint: Theme.onSurface

    // Said by screen readers: the tooltip.
    Accessible.name: tip

    contentItem: GlyphIcon {
        glyph: control.glyph
        color: control.enabled ? control.tint : Theme.outline
    }
    // Shown while the pointer rests on the button, and gone after a while in any case: a
    // pointer that leaves the window fast may leave the button marked as hovered.
    ToolTip.visible: tip !== "" && hovered
    ToolTip.text: tip
    ToolTip.delay: 500
    ToolTip.timeout: 4000

    // Keyboard: a visible ring when focused, Return and Enter press it like Space.
    FocusRing { radius: width / 2 + 3 }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
