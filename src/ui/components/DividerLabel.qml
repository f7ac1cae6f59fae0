import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// A horizontal rule with a small text in its middle.
RowLayout {
    id: divider

    property string text

    spacing: 12
    Rectangle {
        implicitHeight: 1
        Layout.preferredWidth: 1
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        color: Theme.outlineVariant
    }
    Label {
        text: divider.text
        color: Theme.onSurfaceVariant
        font.pixelSize: 12
    }
    Rectangle {
        implicitHeight: 1
        Layout.preferredWidth: 1
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        color: Theme.outlineVariant
    }
}
