import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarvelo

// The call's quality in detail: bitrate and loss in both directions over the last minute, as
// two live plots, and the round trip. Opened from the quality indicator.
Rectangle {
    id: panel

    required property CallQuality quality
    // Lower plots, for a short screen.
    property bool compact: false
    signal closeRequested()

    readonly property color sendColor: Theme.primary
    readonly property color receiveColor: "#E8A93B"

    objectName: "qualityPanel"
    radius: 16
    color: Theme.surfaceContainerHigh
    border.color: Theme.outlineVariant
    implicitWidth: 340
    implicitHeight: content.implicitHeight + 32
    Accessible.role: Accessible.Pane
    Accessible.name: "Качество связи"

    // Clicks on the panel stay on it.
    MouseArea { anchors.fill: parent }

    ColumnLayout {
        id: content
        x: 16; y: 16
        width: parent.width - 32
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: "Качество связи"
                color: Theme.onSurface
                font.pixelSize: 16
                font.weight: Font.Medium
                Layout.fillWidth: true
            }
            GlyphButton {
                objectName: "qualityPanelClose"
                glyph: "close"
                tip: "Закрыть"
                Layout.topMargin: -8
                Layout.bottomMargin: -8
                Layout.rightMargin: -8
                onClicked: panel.closeRequested()
            }
        }
        Label {
            objectName: "qualitySummary"
            text: panel.quality.description
                  + (panel.quality.roundTripMs >= 0 ? " · задержка " + Math.round(panel.quality.roundTripMs) + " мс" : "")
            color: Theme.onSurfaceVariant
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        // The legend: which colour is which direction, with the value of the moment.
        Flow {
            spacing: 8
            Layout.fillWidth: true
            Legend {
                objectName: "sendLegend"
                tone: panel.sendColor
                text: "Отправка: " + Math.round(panel.quality.sendKbps) + " кбит/с, " + panel.percent(panel.quality.sendLossPercent)
            }
            Legend {
                objectName: "receiveLegend"
                tone: panel.receiveColor
                text: "Приём: " + Math.round(panel.quality.receiveKbps) + " кбит/с, " + panel.percent(panel.quality.receiveLossPercent)
            }
        }

        Label { text: "Скорость, кбит/с"; color: Theme.onSurfaceVariant; font.pixelSize: 12; Layout.topMargin: 4 }
        QualityPlot {
            objectName: "bitratePlot"
            Layout.fillWidth: true
            Layout.preferredHeight: panel.compact ? 56 : 96
            first: panel.quality.sendKbpsHistory
            second: panel.quality.receiveKbpsHistory
            floor: 50
            slots: panel.quality.historyLength
            firstColor: panel.sendColor
            secondColor: panel.receiveColor
            Accessible.name: "График скорости: отправка " + Math.round(panel.quality.sendKbps) + ", приём "
                             + Math.round(panel.quality.receiveKbps) + " кбит/с"
        }
        Label { text: "Потери, %"; color: Theme.onSurfaceVariant; font.pixelSize: 12; Layout.topMargin: 4 }
        QualityPlot {
            objectName: "lossPlot"
            Layout.fillWidth: true
            Layout.preferredHeight: panel.compact ? 40 : 72
            first: panel.quality.sendLossHistory
            second: panel.quality.receiveLossHistory
            floor: 5
            slots: panel.quality.historyLength
            firstColor: panel.sendColor
            secondColor: panel.receiveColor
            Accessible.name: "График потерь: отправка " + panel.percent(panel.quality.sendLossPercent) + ", приём "
                             + panel.percent(panel.quality.receiveLossPercent)
        }
        Label {
            text: "Последняя минута"
            color: Theme.onSurfaceVariant
            font.pixelSize: 11
            Layout.alignment: Qt.AlignRight
        }
    }

    function percent(value) {
        return (value < 10 ? value.toFixed(1) : Math.round(value)).toString().replace(".", ",") + " %"
    }

    component Legend: Row {
        id: legend
        property color tone
        property string text
        spacing: 6
        Rectangle { width: 12; height: 3; radius: 1; color: legend.tone; anchors.verticalCenter: parent.verticalCenter }
        Label { text: legend.text; color: Theme.onSurface; font.pixelSize: 12 }
    }
}
