import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// A horizontal rule with a small text in its middle.
RowLayout {
    property string text

    spacing: 12
    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
    Label { text: parent.text; color: Theme.onSurfaceVariant; font.pixelSize: 12 }
    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.outlineVariant }
}
