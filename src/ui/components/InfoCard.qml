import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// A rounded card on the surface-container colour holding a column of items.
Rectangle {
    id: card

    default property alias content: column.data
    property real padding: 16

    radius: 16
    color: Theme.surfaceContainerHigh
    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: card.padding
        spacing: 8
    }
}
