import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// The filled button of the theme: primary fill, on-primary text, corners of the theme's radius.
Button {
    id: control

    // With its own content item the label is not the accessible name by itself.
    Accessible.name: text

    highlighted: true
    leftPadding: 24
    rightPadding: 24
    // Material 3 labels keep their case.
    font.capitalization: Font.MixedCase
    Material.background: Theme.primary
    Material.foreground: Theme.onPrimary

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: Theme.buttonRadius
        color: control.enabled ? Theme.primary : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.12)

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.onPrimary
            opacity: control.down ? 0.12 : control.hovered || control.visualFocus ? 0.08 : 0
        }
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? Theme.onPrimary : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    // Keyboard: a visible ring when focused, Return and Enter press it like Space.
    FocusRing { radius: Theme.buttonRadius + 3 }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
