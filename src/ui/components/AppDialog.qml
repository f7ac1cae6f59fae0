import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// A modal dialog in the theme's colours, centred over the window: title, content, buttons.
// Drawn without shader effects, so it looks the same on every scene-graph backend. `text` is the
// usual body; a dialog with more sets its own contentItem.
Dialog {
    id: dialog

    property string text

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

    // The body sits in a layout of the dialog's available width: a wrapped text read directly
    // for the popup's implicit height lays itself out during that read and fed the change back
    // into the same binding (a binding loop on every resize).
    ColumnLayout {
        width: dialog.availableWidth
        visible: dialog.text !== ""
        Label {
            text: dialog.text
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
            Layout.fillWidth: true
        }
    }

    footer: DialogButtons {}
}
