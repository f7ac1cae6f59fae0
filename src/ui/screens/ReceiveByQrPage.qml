import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The new device's QR way: shows this device's transfer offer and takes the package that the
// old device sends to it.
ScreenPage {
    id: page

    readonly property alias model: model
    readonly property alias acceptDialog: acceptDialog
    readonly property alias doneDialog: doneDialog
    readonly property alias qrCode: qrCode

    title: "Перенос по QR-коду"

    ReceiveByQrModel {
        id: model
        onArrived: fingerprint => {
            acceptDialog.fingerprint = fingerprint
            acceptDialog.open()
        }
        onAdopted: doneDialog.open()
    }

    FocusFlickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 24
            width: Math.min(parent.width - 48, Theme.readableWidth)
            spacing: 16

            Label {
                text: "На прежнем устройстве откройте «Настройки» → «Перенести на другое» и наведите камеру на этот код."
                wrapMode: Text.WordWrap
                color: Theme.onSurface
                Layout.fillWidth: true
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 264
                height: 264
                radius: 16
                color: "white"
                QrCode {
                    id: qrCode
                    objectName: "offerCode"
                    anchors.fill: parent
                    anchors.margins: 12
                    text: model.offer
                }
            }
            ProgressCircle {
                visible: model.busy
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                Layout.alignment: Qt.AlignHCenter
            }
            RowLayout {
                visible: !model.busy
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                GlyphIcon { glyph: "hourglass_empty"; color: Theme.onSurfaceVariant; size: 20 }
                Label { objectName: "waitingLabel"; text: "Ждём посылку…"; color: Theme.onSurfaceVariant }
            }
            Label {
                objectName: "error"
                visible: model.error !== ""
                text: model.error
                color: Theme.error
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            MutedText {
                text: "В коде нет ключа — только адрес этого устройства и разовый пропуск. Сфотографировать его бесполезно: расшифровать посылку может лишь это устройство."
                font.pixelSize: 13
                Layout.fillWidth: true
            }
        }
    }

    NoticeDialog {
        id: acceptDialog
        parent: Overlay.overlay
        title: "Принять личность?"
        paragraphs: ["С прежнего устройства приехал ключ личности. Адресная книга подтянется сама — она хранится зашифрованной и едет за личностью.",
                     "Нынешняя личность этого устройства будет заменена: по её прежнему адресу вам больше не дозвонятся."]
        caption: "Отпечаток приехавшего ключа"
        acceptText: "Принять"
        rejectText: "Отказаться"
        onAccepted: model.accept()
        onRejected: model.refuse()
    }

    NoticeDialog {
        id: doneDialog
        parent: Overlay.overlay
        title: "Личность перенесена"
        paragraphs: ["Закройте приложение и откройте заново — ключ читается при запуске.",
                     "На прежнем устройстве личность осталась той же. Пока оба включены, звонок придёт на оба, поэтому со старого приложение лучше удалить."]
    }
}
