import QtQuick
import QtQuick.Controls
import Tarvelo

// The call's quality at a glance: three bars, lit and coloured by the level (three green,
// two amber, one red), grey while it is being measured. Pressing it opens the details.
AbstractButton {
    id: control

    required property CallQuality quality
    // Over video: a dark pill under the bars, as under the safety code.
    property bool overVideo: false

    readonly property string level: quality.level
    readonly property int lit: level === "good" ? 3 : level === "fair" ? 2 : level === "poor" ? 1 : 0
    readonly property color tone: level === "good" ? "#3FBF6A" : level === "fair" ? "#E8A93B"
                                  : level === "poor" ? "#E5484D" : Theme.outline

    implicitWidth: 40
    implicitHeight: 32
    Accessible.role: Accessible.Button
    Accessible.name: quality.description
    ToolTip.visible: hovered
    ToolTip.text: quality.description
    ToolTip.delay: 500

    FocusRing { radius: 19 }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 16
        color: control.overVideo ? "#CC202020" : control.hovered ? Theme.surfaceContainerHighest : Theme.surfaceContainerHigh
    }
    contentItem: Item {
        Row {
            anchors.centerIn: parent
            spacing: 3
            Bar { step: 0; color: control.lit > 0 ? control.tone : control.dim }
            Bar { step: 1; color: control.lit > 1 ? control.tone : control.dim }
            Bar { step: 2; color: control.lit > 2 ? control.tone : control.dim }
        }
    }

    readonly property color dim: overVideo ? "#66FFFFFF" : Theme.outlineVariant

    // One of the three bars, taller with each step; its colour says whether it is lit.
    component Bar: Rectangle {
        property int step
        objectName: "qualityBar" + step
        anchors.bottom: parent ? parent.bottom : undefined
        width: 4
        height: 6 + step * 4
        radius: 1
    }
}
