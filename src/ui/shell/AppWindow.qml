import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvelo

// The application's window: always the dark theme, the update gate in front of the shell.
ApplicationWindow {
    id: window

    title: "Tarvelo"
    width: 420
    height: 760
    minimumWidth: 360
    minimumHeight: 520
    // Shown once the update gate knows which screen it shows (usually before anything is
    // drawn: the check's answer comes while the window loads), or once the check has taken
    // `waitingShownAfter` ms: a waiting screen that would stand for a few milliseconds is not
    // drawn at all, and the first frame is the screen itself.
    visible: false
    readonly property int waitingShownAfter: 250
    property bool shownOnce: false
    function reveal() {
        if (!shownOnce)
            visible = true
    }
    onVisibleChanged: if (visible) shownOnce = true
    Timer { interval: window.waitingShownAfter; running: true; onTriggered: window.reveal() }
    Component.onCompleted: if (gate.screen !== "checking") reveal()
    color: Theme.pageBackground
    Material.theme: Material.Dark

    // Closing the window leaves Tarvelo in the tray where there is one; Ctrl+Q quits.
    TrayIcon {
        id: tray
        window: window
    }
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: tray.quit()
    }

    UpdateGate {
        id: gate
        objectName: "updateGate"
        onScreenChanged: if (screen !== "checking") window.reveal()
        anchors.fill: parent
        child: Component {
            Shell { rememberWindow: true; askName: true }
        }
    }
}
