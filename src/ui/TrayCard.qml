import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// Whether closing the window keeps Tarvelo in the system tray. Shown only where there is a tray.
InfoCard {
    id: card

    objectName: "trayCard"
    visible: preference.available

    TrayPreference { id: preference }

    RowLayout {
        spacing: 12
        Layout.fillWidth: true
        Label {
            text: "Оставаться в трее после закрытия окна"
            color: Theme.onSurface
            font.pixelSize: 16
            font.weight: Font.Medium
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Switch {
            objectName: "keepInTraySwitch"
            checked: preference.keepInTray
            Accessible.name: "Оставаться в трее после закрытия окна"
            onToggled: preference.keepInTray = checked
        }
    }
    MutedText {
        text: preference.keepInTray
              ? "Закрытое окно не завершает Tarvelo: звонки приходят, как прежде. Выйти — «Выйти» в меню значка или Ctrl+Q."
              : "Закрытое окно завершает Tarvelo: звонки не придут, пока его снова не открыть."
        Layout.fillWidth: true
    }
}
