pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// "Показать экран": the whole screen or one window, chosen from what the desktop lists now.
// Choosing one shows it in the call at once.
AppDialog {
    id: picker

    required property ScreenSharing sharing

    objectName: "screenPicker"
    title: "Показать экран"
    onAboutToShow: sharing.refresh()

    ListView {
        objectName: "screenChoices"
        anchors.fill: parent
        implicitHeight: Math.min(contentHeight, 360)
        clip: true
        model: picker.sharing.choices
        delegate: ListRow {
            id: choiceRow
            required property var modelData
            required property int index
            width: ListView.view.width
            text: choiceRow.modelData.title
            icon.source: ""
            onClicked: {
                picker.sharing.share(choiceRow.index)
                picker.close()
            }
        }
    }
    footer: DialogButtons {
        TextLinkButton { objectName: "screenPickerCancel"; text: "Отмена"
                         DialogButtonBox.buttonRole: DialogButtonBox.RejectRole } // qmllint disable type
    }
}
