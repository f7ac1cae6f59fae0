import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// Binding a phone number: an SMS code typed here, or a confirmation in Telegram or MAX. Closes
// with true as soon as the server reports the number bound.
ScreenPage {
    id: page

    readonly property alias model: model
    readonly property alias phoneField: phoneField
    readonly property alias codeField: codeField

    title: "Номер телефона"

    PhoneSetupModel {
        id: model
        onBound: page.close(true)
    }

    Component.onCompleted: phoneField.forceActiveFocus()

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

            // Number step.
            ColumnLayout {
                objectName: "numberStep"
                visible: !model.codeSent
                spacing: 16
                Layout.fillWidth: true

                MutedText {
                    text: "По номеру вас смогут найти те, у кого он записан. Сам разговор это не затрагивает: ключи шифрования остаются на устройствах."
                    Layout.fillWidth: true
                }
                TonalButton {
                    objectName: "telegramButton"
                    visible: model.telegram
                    enabled: !model.busy
                    glyph: "send"
                    text: "Подтвердить через Telegram"
                    Layout.fillWidth: true
                    onClicked: model.confirmVia("telegram")
                }
                TonalButton {
                    objectName: "maxButton"
                    visible: model.max
                    enabled: !model.busy
                    glyph: "chat_bubble"
                    text: "Подтвердить через MAX"
                    Layout.fillWidth: true
                    onClicked: model.confirmVia("max")
                }
                DividerLabel {
                    objectName: "orCodeRule"
                    visible: model.telegram || model.max
                    text: "или по коду"
                    Layout.fillWidth: true
                }
                FieldLabel { text: "Номер" }
                FormField {
                    id: phoneField
                    Accessible.name: "Номер"
                    text: "+7"
                    placeholderText: "+7 913 123-45-67"
                    inputMethodHints: Qt.ImhDialableCharactersOnly
                    Layout.fillWidth: true
                    Layout.topMargin: -16
                    onTextChanged: {
                        const kept = model.filterPhone(text)
                        if (kept !== text) {
                            const at = Math.max(0, cursorPosition - (text.length - kept.length))
                            text = kept
                            cursorPosition = at
                        }
                    }
                    onAccepted: if (!model.busy) model.requestCode(text)
                }
                Label {
                    objectName: "numberError"
                    visible: model.error !== ""
                    text: model.error
                    color: Theme.error
                    font.pixelSize: 12
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                    Layout.topMargin: -8
                }
                BusyFilledButton {
                    objectName: "requestButton"
                    text: "Получить код"
                    busy: model.busy
                    Layout.fillWidth: true
                    onClicked: model.requestCode(phoneField.text)
                }
            }

            // Code step.
            ColumnLayout {
                id: codeStep
                objectName: "codeStep"
                visible: model.codeSent
                // The code field takes the focus whenever the step appears. (Reacting to the
                // model's change instead runs before this visibility follows it.)
                onVisibleChanged: if (visible) codeField.forceActiveFocus()
                spacing: 16
                Layout.fillWidth: true

                MutedText {
                    text: "Отправили код на " + model.sentTo + ". Введите его — и знакомые из вашей книги, у которых стоит приложение, добавятся сами."
                    Layout.fillWidth: true
                }
                FieldLabel { text: "Код из SMS" }
                FormField {
                    id: codeField
                    Accessible.name: "Код из SMS"
                    maximumLength: 6
                    validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                    inputMethodHints: Qt.ImhDigitsOnly
                    font.pixelSize: 28
                    font.letterSpacing: 8
                    Layout.fillWidth: true
                    Layout.topMargin: -16
                    onAccepted: if (!model.busy) model.confirm(text)
                }
                Label {
                    objectName: "codeError"
                    visible: model.error !== ""
                    text: model.error
                    color: Theme.error
                    font.pixelSize: 12
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                    Layout.topMargin: -8
                }
                BusyFilledButton {
                    objectName: "confirmButton"
                    text: "Подтвердить"
                    busy: model.busy
                    Layout.fillWidth: true
                    onClicked: model.confirm(codeField.text)
                }
                TextLinkButton {
                    objectName: "changeNumberButton"
                    text: "Изменить номер"
                    enabled: !model.busy
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: {
                        codeField.text = ""
                        model.changeNumber()
                    }
                }
            }
        }
    }
}
