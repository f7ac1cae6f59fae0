import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// A modal dialog in the theme's colours, centred over the window: title, content, buttons.
// Drawn without shader effects, so it looks the same on every scene-graph backend.
Dialog {
    id: dialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 480, 520)
    modal: true
    padding: 24
    topPadding: 16
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        radius: 28
        color: Theme.surfaceContainerHigh
    }

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.55) }

    header: Label {
        visible: dialog.title.length > 0
        text: dialog.title
        topPadding: 24
        leftPadding: 24
        rightPadding: 24
        font.pixelSize: 22
        color: Theme.onSurface
        wrapMode: Text.Wrap
    }

    footer: DialogButtons {}
}
