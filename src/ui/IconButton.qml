import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvelo

// A round icon button with a tooltip.
ToolButton {
    id: control

    property int glyph
    property string tip
    property color iconColor: Theme.onSurfaceVariant

    contentItem: Icon {
        glyph: control.glyph
        color: control.iconColor
    }
    ToolTip.visible: tip.length > 0 && hovered
    ToolTip.text: tip
    ToolTip.delay: 500
}
