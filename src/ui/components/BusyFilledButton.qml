import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// The filled button that shows a small progress circle instead of its label while `busy`
// (and is disabled meanwhile).
FilledButton {
    id: control

    property bool busy: false

    enabled: !busy

    ProgressCircle {
        anchors.centerIn: parent
        visible: control.busy
        width: 20
        height: 20
        color: Theme.onSurface
    }

    Binding {
        target: control.contentItem
        property: "visible"
        value: !control.busy
    }
}
