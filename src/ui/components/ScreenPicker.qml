pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// "Показать экран": the whole screen or one window, chosen from what the desktop lists now,
// each with a small picture of how it looks (the title alone while there is none). Choosing one
// shows it in the call at once.
AppDialog {
    id: picker

    required property ScreenSharing sharing

    objectName: "screenPicker"
    title: "Показать экран"
    // The list is not the dialog's only content (the unused body is there too): its height is
    // the dialog's by hand.
    contentHeight: choiceList.implicitHeight
    onAboutToShow: sharing.refresh()
    // The keyboard starts on the first entry.
    onOpened: {
        choiceList.currentIndex = 0
        choiceList.forceActiveFocus()
    }

    ListView {
        id: choiceList
        objectName: "screenChoices"
        // Rows of one height: the dialog sizes itself to the list before any row exists.
        readonly property int rowHeight: 80
        anchors.fill: parent
        implicitHeight: Math.min(count * rowHeight, 5 * rowHeight)
        clip: true
        keyNavigationEnabled: true
        model: picker.sharing.choices
        delegate: ListRow {
            id: choiceRow
            required property string title
            required property var thumbnail
            required property bool hasThumbnail
            required property int index
            width: ListView.view.width
            height: choiceList.rowHeight
            objectName: "screenChoice" + index
            text: choiceRow.title
            Accessible.name: choiceRow.title
            contentItem: RowLayout {
                spacing: 16
                Rectangle {
                    objectName: "screenThumbnailFrame"
                    // A 16:9 frame; the picture keeps its own proportions inside it.
                    Layout.preferredWidth: 112
                    Layout.preferredHeight: 63
                    visible: choiceRow.hasThumbnail
                    color: Theme.surfaceContainerHighest
                    border.color: Theme.outlineVariant
                    radius: 4
                    ImageView {
                        objectName: "screenThumbnail"
                        anchors.fill: parent
                        anchors.margins: 1
                        image: choiceRow.thumbnail
                    }
                }
                Label {
                    text: choiceRow.title
                    color: Theme.onSurface
                    font.pixelSize: 16
                    elide: Text.ElideRight
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.minimumHeight: 40
                    verticalAlignment: Text.AlignVCenter
                }
            }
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
