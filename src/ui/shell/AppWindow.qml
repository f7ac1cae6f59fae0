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
    visible: true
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
        objectName: "updateGate"
        anchors.fill: parent
        child: Component {
            Shell { rememberWindow: true; askName: true }
        }
    }
}
