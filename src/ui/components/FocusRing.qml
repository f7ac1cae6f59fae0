import QtQuick
import QtQuick.Templates as T
import Tarvelo

// The keyboard focus of a control: a ring in the primary colour just outside it, shown only
// when the focus came from the keyboard. Put it inside the control; Return and Enter press it.
Rectangle {
    // The control; its parent by default.
    property T.Control control: parent as T.Control
    objectName: "focusRing"
    property bool shown: control !== null && control.visualFocus === true

    anchors.fill: control
    anchors.margins: -3
    radius: 12
    color: "transparent"
    border.color: Theme.primary
    border.width: 2
    visible: shown
    z: 10
}
