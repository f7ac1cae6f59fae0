import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvelo

// The state of the signaling connection as a coloured dot with a tooltip.
Item {
    id: dot

    // Declared for a labelled form; the title bar's dot is always drawn without a label, 10 across.
    property bool showLabel: false
    property real size: 10

    readonly property string connectionState: ConnectionStatus.stateName
    readonly property color dotColor: connectionState === "online" ? "#3FBF6A"
                                    : connectionState === "connecting" ? "#E0A83C" : Theme.outline
    readonly property bool pulsing: connectionState === "connecting"
    readonly property string tooltip: connectionState === "online" ? "На связи"
                                    : connectionState === "connecting" ? "Подключаемся" : "Нет связи"

    implicitWidth: 10
    implicitHeight: 10

    // One ring of the glow, `step` 0 (innermost) to 3.
    component Glow: Rectangle {
        property int step
        readonly property real grow: 1 + step * 1.6
        anchors.centerIn: parent
        width: 10 + 2 * grow
        height: width
        radius: width / 2
        opacity: 0.45 * (0.5 - step * 0.11)
    }

    Item {
        id: body
        anchors.fill: parent

        // The glow: the dot's colour at 45 %, blurred over 6 and spread by 1.
        Glow { step: 0; color: dot.dotColor }
        Glow { step: 1; color: dot.dotColor }
        Glow { step: 2; color: dot.dotColor }
        Glow { step: 3; color: dot.dotColor }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: dot.dotColor
        }

        SequentialAnimation on opacity {
            id: pulse
            running: dot.pulsing
            loops: Animation.Infinite
            NumberAnimation { from: 0.35; to: 1; duration: 900; easing.type: Easing.Linear }
            NumberAnimation { from: 1; to: 0.35; duration: 900; easing.type: Easing.Linear }
            onRunningChanged: if (!running) body.opacity = 1
        }
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: tooltip
}
