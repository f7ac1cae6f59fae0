import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The title bar of a screen: the surface colour with no tint, the title at the start.
// `leading` holds items before the title (a back button, the brand mark); child items are the
// actions after it.
ToolBar {
    id: bar

    property string title
    property alias leading: leadingRow.data
    default property alias actions: trailingRow.data

    background: Rectangle {
        implicitHeight: 56
        color: Theme.titleBarBackground
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: leadingRow.children.length > 0 ? 4 : 16
        anchors.rightMargin: 4
        spacing: 8

        Row {
            id: leadingRow
            visible: children.length > 0
            Layout.alignment: Qt.AlignVCenter
        }

        Label {
            text: bar.title
            color: Theme.onSurface
            font.pixelSize: 22
            elide: Label.ElideRight
            horizontalAlignment: Qt.AlignLeft
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }

        Row {
            id: trailingRow
            visible: children.length > 0
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
