import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The tonal button of the theme: secondary-container fill, an optional leading icon, and a small
// progress circle in place of the label while `busy`.
Button {
    id: control

    // With its own content item the label is not the accessible name by itself.
    Accessible.name: text

    property string glyph
    property bool busy: false

    leftPadding: glyph !== "" ? 16 : 24
    rightPadding: 24
    font.capitalization: Font.MixedCase

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: Theme.buttonRadius
        color: control.enabled ? Theme.secondaryContainer : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.12)

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.onSecondaryContainer
            opacity: control.down ? 0.12 : control.hovered || control.visualFocus ? 0.08 : 0
        }
    }

    // Declared as a child and handed over by id: the label's row sizes the content.
    contentItem: content
    Item {
        id: content
        implicitWidth: control.busy ? 20 : row.implicitWidth
        implicitHeight: 20

        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 8
            visible: !control.busy

            GlyphIcon {
                visible: control.glyph !== ""
                glyph: control.glyph
                size: 18
                color: label.color
            }
            Text {
                id: label
                text: control.text
                font: control.font
                color: control.enabled ? Theme.onSecondaryContainer : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
            }
        }

        ProgressCircle {
            anchors.centerIn: parent
            visible: control.busy
            width: 20
            height: 20
            color: Theme.onSecondaryContainer
        }
    }

    // Keyboard: a visible ring when focused, Return and Enter press it like Space.
    FocusRing { radius: Theme.buttonRadius + 3 }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
