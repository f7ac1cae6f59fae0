import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The new device's phone way: ask the device that owns the number, wait for its grant, type the
// code it shows. Also the way to the QR way.
ScreenPage {
    id: page

    readonly property alias model: model
    readonly property alias phoneField: phoneField
    readonly property alias codeField: codeField
    readonly property alias doneDialog: doneDialog
    property Component byQrComponent: Component { ReceiveByQrPage {} }

    title: "Войти на этом устройстве"

    ReceiveIdentityModel {
        id: model
        onAdopted: doneDialog.open()
        onChanged: if (step === "code" && !codeField.activeFocus) codeField.forceActiveFocus()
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

            // Phone step.
            ColumnLayout {
                objectName: "phoneStep"
                visible: model.step === "phone"
                spacing: 16
                Layout.fillWidth: true

                Label {
                    text: "Введите номер, привязанный на прежнем устройстве. На нём появится запрос с кодом — его нужно будет ввести здесь."
                    wrapMode: Text.WordWrap
                    color: Theme.onSurface
                    Layout.fillWidth: true
                }
                FieldLabel { text: "Номер телефона" }
                FormField {
                    id: phoneField
                    Accessible.name: "Номер телефона"
                    text: "+7"
                    inputMethodHints: Qt.ImhDialableCharactersOnly
                    Layout.fillWidth: true
                    Layout.topMargin: -16
                    onAccepted: model.requestConfirmation(text)
                }
                BusyFilledButton {
                    objectName: "requestButton"
                    text: "Запросить подтверждение"
                    busy: model.busy
                    Layout.fillWidth: true
                    onClicked: model.requestConfirmation(phoneField.text)
                }
                MutedText {
                    text: "Если номер не привязан или прежнее устройство недоступно, личность можно перенести по QR-коду."
                    font.pixelSize: 13
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                }
                TextLinkButton {
                    objectName: "byQrButton"
                    glyph: "qr_code_2"
                    text: "Перенести по QR-коду"
                    onClicked: if (page.StackView.view) page.StackView.view.push(page.byQrComponent)
                }
            }

            // Waiting step.
            ColumnLayout {
                objectName: "waitingStep"
                visible: model.step === "waiting"
                spacing: 16
                Layout.fillWidth: true

                ProgressCircle { width: 40; height: 40; Layout.preferredWidth: 40; Layout.preferredHeight: 40; Layout.alignment: Qt.AlignHCenter }
                Label {
                    text: "Запрос отправлен. Подтвердите его на прежнем устройстве — там появится окно с шестизначным кодом."
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.onSurface
                    Layout.fillWidth: true
                }
                TextLinkButton {
                    objectName: "backButton"
                    text: "Назад"
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: model.back()
                }
            }

            // Code step.
            ColumnLayout {
                objectName: "codeStep"
                visible: model.step === "code"
                spacing: 16
                Layout.fillWidth: true

                Label {
                    text: "Личность пришла. Введите код, показанный на прежнем устройстве."
                    wrapMode: Text.WordWrap
                    color: Theme.onSurface
                    Layout.fillWidth: true
                }
                FormField {
                    id: codeField
                    Accessible.name: "Личность пришла. Введите код, показанный на прежнем устройстве."
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 220
                    horizontalAlignment: TextInput.AlignHCenter
                    maximumLength: 6
                    validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                    inputMethodHints: Qt.ImhDigitsOnly
                    font.family: "monospace"
                    font.pixelSize: 30
                    font.letterSpacing: 8
                    onAccepted: model.enter(text)
                }
                BusyFilledButton {
                    objectName: "enterButton"
                    text: "Войти"
                    busy: model.busy
                    Layout.fillWidth: true
                    onClicked: model.enter(codeField.text)
                }
                MutedText {
                    text: "Проверка кода намеренно медленная — около секунды. Так перебор шести цифр обходится в часы работы, а не в мгновение."
                    font.pixelSize: 13
                    Layout.fillWidth: true
                }
            }

            Label {
                objectName: "error"
                visible: model.error !== ""
                text: model.error
                color: Theme.error
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }

    NoticeDialog {
        id: doneDialog
        parent: Overlay.overlay
        title: "Готово"
        paragraphs: ["Закройте приложение и откройте заново — ключ читается при запуске. Адресная книга подтянется сама.",
                     "Пока включены оба устройства, звонок приходит на оба."]
    }
}
