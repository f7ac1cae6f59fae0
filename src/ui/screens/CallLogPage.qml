import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The call history, newest first: call back, clear.
ScreenPage {
    id: page

    property alias log: logModel
    property CallPresenter calls

    objectName: "callLogPage"
    title: "Звонки"

    CallLogModel {
        id: logModel
        log: CallLog
        contacts: ContactBook
    }

    // After the screen's first frame: pick up background records, then mark missed calls seen.
    property bool opened: false
    Connections {
        target: page.Window.window
        enabled: !page.opened && page.visible
        function onFrameSwapped() {
            page.opened = true
            logModel.open()
        }
    }

    actions: GlyphButton {
        objectName: "clearLog"
        visible: logModel.count > 0
        glyph: "delete"
        tip: "Очистить журнал"
        onClicked: confirm.open()
    }

    Item {
        objectName: "emptyLog"
        anchors.fill: parent
        visible: logModel.count === 0
        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            spacing: 12
            GlyphIcon { glyph: "history"; size: 48; color: Theme.outline; Layout.alignment: Qt.AlignHCenter }
            Label {
                text: "Здесь появятся звонки — и те, на которые вы не успели ответить"
                color: Theme.outline
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }
    }

    ListView {
        objectName: "logList"
        // A readable column in a wide window: the call-back button stays near the name.
        width: Math.min(parent.width, Theme.readableWidth + 120)
        height: parent.height
        anchors.horizontalCenter: parent.horizontalCenter
        visible: logModel.count > 0
        clip: true
        model: logModel
        delegate: ListRow {
            id: tile
            required property string title
            required property string subtitle
            required property string iconKind
            required property bool missed
            required property bool canCallBack
            required property bool video
            required property string peerAddress
            required property int index
            Accessible.name: title + ", " + subtitle

            width: ListView.view.width
            height: 64
            contentItem: RowLayout {
                spacing: 16
                GlyphIcon {
                    glyph: tile.iconKind === "missed" ? "call_missed"
                         : tile.iconKind === "missedOutgoing" ? "call_missed_outgoing"
                         : tile.iconKind === "incoming" ? "call_received" : "call_made"
                    color: tile.missed ? Theme.error : Theme.outline
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "logTitle"
                        text: tile.title
                        color: tile.missed ? Theme.error : Theme.onSurface
                        font.pixelSize: 16
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "logSubtitle"
                        text: tile.subtitle
                        color: Theme.outline
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                GlyphButton {
                    objectName: "callBack"
                    visible: tile.canCallBack
                    glyph: tile.video ? "videocam" : "phone"
                    tip: tile.video ? "Видеозвонок" : "Позвонить"
                    onClicked: page.calls && page.calls.placeCall(tile.peerAddress, tile.video) // qmllint disable unqualified
                }
            }
            Rectangle {
                visible: tile.index > 0
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.leftMargin: 56
                anchors.right: parent.right
                height: 1
                color: Theme.outlineVariant
            }
        }
    }

    AppDialog {
        id: confirm
        objectName: "clearDialog"
        title: "Очистить журнал?"
        text: "Записи исчезнут с этого устройства. Больше их нигде нет: историю звонков сервер не хранит."
        footer: DialogButtons {
            TextLinkButton { objectName: "clearCancel"; text: "Отмена"
                     DialogButtonBox.buttonRole: DialogButtonBox.RejectRole } // qmllint disable type
            FilledButton { objectName: "clearConfirm"; text: "Очистить"
                           DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole } // qmllint disable type
        }
        onAccepted: logModel.clear()
    }
}
