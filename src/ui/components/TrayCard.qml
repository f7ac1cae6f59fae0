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
        // Both at the top of the row: the row's layout may still hold the title's height from
        // an earlier, narrower width, and would centre the switch in that height.
        Label {
            text: "Оставаться в трее после закрытия окна"
            color: Theme.onSurface
            font.pixelSize: 16
            font.weight: Font.Medium
            wrapMode: Text.WordWrap
            // A one-line title sits at the switch's middle.
            topPadding: lineCount > 1 ? 0 : Math.max(0, (toggle.implicitHeight - font.pixelSize * 1.5) / 2)
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
        }
        Switch {
            id: toggle
            objectName: "keepInTraySwitch"
            Layout.alignment: Qt.AlignTop
            checked: preference.keepInTray
            Accessible.name: "Оставаться в трее после закрытия окна"
            onToggled: preference.keepInTray = checked
            FocusRing { radius: 16 }
            Keys.onReturnPressed: { toggle.toggle(); toggle.toggled() }
            Keys.onEnterPressed: { toggle.toggle(); toggle.toggled() }
            // The style's handle is drawn through a shader effect, which the software renderer
            // leaves out: this one is plain shapes in the style's colours.
            indicator: Item {
                implicitWidth: 38
                implicitHeight: 32
                x: toggle.leftPadding + (toggle.availableWidth - width) / 2
                y: toggle.topPadding + (toggle.availableHeight - height) / 2
                Rectangle {
                    width: parent.width
                    height: 14
                    radius: 7
                    y: 9
                    color: toggle.checked ? toggle.Material.switchCheckedTrackColor : toggle.Material.switchUncheckedTrackColor
                }
                Rectangle {
                    width: 20
                    height: 20
                    radius: 10
                    y: 6
                    x: toggle.checked ? parent.width - width : 0
                    color: toggle.checked ? toggle.Material.switchCheckedHandleColor : toggle.Material.switchUncheckedHandleColor
                    border.color: Theme.outline
                    border.width: toggle.checked ? 0 : 1
                    Behavior on x { NumberAnimation { duration: 150 } }
                }
            }
        }
    }
    MutedText {
        objectName: "trayDescription"
        text: preference.keepInTray
              ? "Закрытое окно не завершает Tarvelo: звонки приходят, как прежде. Выйти — «Выйти» в меню значка или Ctrl+Q."
              : "Закрытое окно завершает Tarvelo: звонки не придут, пока его снова не открыть."
        Layout.fillWidth: true
    }
}
