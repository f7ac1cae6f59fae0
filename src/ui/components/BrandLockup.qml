import QtQuick
import Tarvelo

// The maker's mark beside the product name, with the maker's name below it.
Row {
    id: lockup

    property real markSize: 32
    property bool showOrganization: true

    spacing: 10

    OstraneMark {
        size: lockup.markSize
        anchors.verticalCenter: parent.verticalCenter
    }

    Column {
        anchors.verticalCenter: parent.verticalCenter

        Text {
            text: "Tarvelo"
            color: Theme.onSurface
            font.pixelSize: Theme.titleMediumSize
            font.letterSpacing: Theme.titleMediumLetterSpacing
            font.weight: 600
            lineHeightMode: Text.FixedHeight
            lineHeight: font.pixelSize * 1.1
            verticalAlignment: Text.AlignVCenter
        }

        Text {
            visible: lockup.showOrganization
            text: "Ostrane"
            color: Theme.outline
            font.pixelSize: 11
            lineHeightMode: Text.FixedHeight
            lineHeight: font.pixelSize * 1.2
            verticalAlignment: Text.AlignVCenter
        }
    }
}
