import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvelo

// A floating message at the bottom of the window; a new one replaces the one shown.
Rectangle {
    id: bar

    property int timeout: 4000

    function show(text) {
        label.text = text
        visible = true
        hide.restart()
    }

    objectName: "snackBar"
    visible: false
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 16
    width: Math.min(parent.width - 32, label.implicitWidth + 32)
    height: label.implicitHeight + 28
    radius: 4
    color: Theme.inverseSurface
    z: 100

    Label {
        id: label
        objectName: "snackBarText"
        anchors.centerIn: parent
        width: parent.width - 32
        wrapMode: Text.Wrap
        color: Theme.inverseOnSurface
    }

    Timer {
        id: hide
        interval: bar.timeout
        onTriggered: { bar.visible = false; AppShell.messageHidden() }
    }
}
