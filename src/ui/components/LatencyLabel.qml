import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvelo

// The measured round trip to the server. Measures every `interval` ms while it exists and the
// application is in the foreground; shows nothing while there is no value.
Item {
    id: label

    property int interval: 5000
    readonly property int ms: ConnectionStatus.latencyMs
    readonly property bool shown: ms >= 0
    readonly property color valueColor: ms < 80 ? "#3FBF6A" : ms < 200 ? "#E0A83C" : Theme.error
    readonly property bool foreground: Qt.application.state === Qt.ApplicationActive // qmllint disable type

    implicitWidth: shown ? text.implicitWidth : 0
    implicitHeight: shown ? text.implicitHeight : 0

    Text {
        id: text
        visible: label.shown
        text: label.shown ? label.ms + " мс" : ""
        color: label.valueColor
        font.pixelSize: 11
        // The digits of the UI font are tabular (fixed-width), so the label does not jitter.
        // While hidden: no text and the application's face. The OpenGL renderer prepares the
        // glyphs of hidden text as well, and this face is used nowhere else on home: a font
        // face for each thread and a glyph cache of its own (~1 MiB) for a label not shown.
        font.family: label.shown ? "DejaVu Sans" : Qt.application.font.family // qmllint disable type
    }

    Timer {
        id: timer
        interval: label.interval
        repeat: true
        triggeredOnStart: true
        running: label.foreground
        onTriggered: ConnectionStatus.measureLatency()
    }

    HoverHandler { id: hover }
    ToolTip.visible: shown && hover.hovered
    ToolTip.text: "Задержка до сервера"
}
