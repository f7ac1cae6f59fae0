import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The name contacts see, the signaling server, the phone number, moving the identity, the
// push self-test, what the server knows, and the version.
ScreenPage {
    id: page

    readonly property alias model: model
    readonly property alias nameField: nameField
    readonly property alias originField: originField
    readonly property alias unbindDialog: unbindDialog
    readonly property alias sendDialog: sendDialog
    property bool originChanged: false
    property Component phoneSetupComponent: Component { PhoneSetupPage {} }
    property Component receiveComponent: Component { ReceiveIdentityPage {} }
    readonly property url scannerPage: Qt.resolvedUrl("ScanInvitePage.qml")

    title: "Настройки"

    SettingsModel { id: model }
    SendIdentityModel {
        id: sender
        onSent: online => {
            if (online)
                Notices.show("Отправлено. Подтвердите приём на новом устройстве.")
            else
                Notices.showError("Новое устройство не на связи. Откройте на нём экран переноса заново.")
        }
    }

    function push(component, properties) {
        return page.StackView.view ? page.StackView.view.push(component, properties || {}) : null
    }

    // sendIdentityToAnotherDevice: scanner, confirmation, package, notice.
    function sendIdentityToAnotherDevice() {
        const scanner = push(scannerPage, { expecting: "transfer" })
        if (!scanner)
            return
        scanner.finished.connect(function (target) {
            if (!target || page.closed)
                return
            sender.target = target
            sendDialog.fingerprint = target.fingerprint
            sendDialog.open()
        })
    }

    FocusFlickable {
        objectName: "settingsFlickable"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 24
            width: Math.min(parent.width - 48, Theme.readableWidth)
            spacing: 16

            FieldLabel { text: "Как меня видят" }
            FormField {
                id: nameField
                text: model.initialName
                Accessible.name: "Как меня видят"
                Layout.fillWidth: true
                Layout.topMargin: -16
            }
            MutedText {
                text: "Имя уходит собеседнику внутри шифра, на сервер оно не попадает"
                font.pixelSize: 12
                Layout.fillWidth: true
                Layout.topMargin: -12
            }

            // _PhoneSection
            InfoCard {
                objectName: "phoneCard"
                Layout.fillWidth: true

                Label { text: "Номер телефона"; color: Theme.onSurfaceVariant; font.pixelSize: 12 }
                Label {
                    objectName: "phoneNumber"
                    text: model.hasPhone ? model.phone : "Не привязан"
                    color: model.hasPhone ? Theme.onSurface : Theme.onSurfaceVariant
                    font.pixelSize: 18
                }
                RowLayout {
                    visible: model.hasPhone
                    spacing: 6
                    Layout.fillWidth: true
                    // Beside the first line, as in the push test's result line.
                    GlyphIcon {
                        glyph: model.phoneStale ? "warning" : "verified"
                        size: 18
                        color: model.phoneStale ? Theme.error : "#34C759"
                        Layout.alignment: Qt.AlignTop
                    }
                    Label {
                        objectName: "phoneStatus"
                        text: model.phoneStatus
                        color: model.phoneStale ? Theme.error : "#34C759"
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                MutedText {
                    text: model.hasPhone ? "По этому номеру вас находят знакомые. На шифрование звонков он не влияет."
                                         : "Пока номер не привязан, найти вас можно только по ссылке-приглашению."
                    font.pixelSize: 12
                    Layout.fillWidth: true
                }
                RowLayout {
                    spacing: 8
                    TextLinkButton {
                        objectName: "bindButton"
                        text: model.hasPhone ? "Сменить" : "Привязать"
                        onClicked: page.push(page.phoneSetupComponent)
                    }
                    TextLinkButton {
                        objectName: "unbindButton"
                        visible: model.hasPhone
                        text: "Отвязать"
                        onClicked: unbindDialog.open()
                    }
                }
            }

            FieldLabel { text: "Сигнальный сервер"; Layout.topMargin: 8 }
            FormField {
                id: originField
                text: model.initialOrigin
                Accessible.name: "Сигнальный сервер"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
                Layout.fillWidth: true
                Layout.topMargin: -16
                onTextEdited: page.originChanged = true
            }
            MutedText {
                text: "Домен без https://"
                font.pixelSize: 12
                Layout.fillWidth: true
                Layout.topMargin: -12
            }
            Label {
                objectName: "restartLine"
                visible: page.originChanged
                text: "Смена сервера применится после перезапуска приложения."
                color: Theme.error
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            FilledButton {
                objectName: "saveButton"
                text: "Сохранить"
                Layout.fillWidth: true
                onClicked: if (model.save(nameField.text, originField.text)) page.close(null)
            }

            DevicesCard { Layout.fillWidth: true; Layout.topMargin: 8 }

            // _TransferSection
            InfoCard {
                objectName: "transferCard"
                Layout.fillWidth: true
                Layout.topMargin: 8

                Label { text: "Смена устройства"; color: Theme.onSurface; font.pixelSize: 16; font.weight: Font.Medium; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                MutedText {
                    text: "Ключ личности не покидает это устройство: в резервные копии компьютера он не попадает. Перенести его можно только напрямую, когда оба устройства под рукой и в сети."
                    Layout.fillWidth: true
                }
                // The second button goes below the first where the card is too narrow for both.
                Flow {
                    objectName: "transferButtons"
                    spacing: 8
                    Layout.fillWidth: true
                    TextLinkButton {
                        objectName: "receiveButton"
                        glyph: "download"
                        text: "Перенести сюда"
                        onClicked: page.push(page.receiveComponent)
                    }
                    TextLinkButton {
                        objectName: "sendButton"
                        glyph: "upload"
                        text: "Перенести на другое"
                        onClicked: page.sendIdentityToAnotherDevice()
                    }
                }
            }

            // _PushSelfTest
            InfoCard {
                objectName: "pushCard"
                Layout.fillWidth: true

                Label { text: "Входящие при закрытом приложении"; color: Theme.onSurface; font.pixelSize: 16; font.weight: Font.Medium; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                MutedText {
                    text: "Проверяет весь путь: от сервера до уведомления на этом компьютере."
                    Layout.fillWidth: true
                }
                RowLayout {
                    visible: model.pushResult !== ""
                    spacing: 6
                    Layout.fillWidth: true
                    GlyphIcon {
                        glyph: model.pushOk ? "check_circle" : "error"
                        size: 18
                        color: model.pushOk ? "#3FBF6A" : Theme.error
                        Layout.alignment: Qt.AlignTop
                    }
                    Label {
                        objectName: "pushResult"
                        text: model.pushResult
                        color: model.pushOk ? Theme.onSurface : Theme.error
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                TextLinkButton {
                    objectName: "pushButton"
                    text: model.pushRunning ? "Проверяем…" : "Проверить"
                    enabled: !model.pushRunning
                    onClicked: model.testPush()
                }
            }

            // Closing the window: into the tray or quit (only where there is a tray).
            TrayCard { Layout.fillWidth: true }

            // The keyboard, where people look for it.
            InfoCard {
                objectName: "keysCard"
                Layout.fillWidth: true

                Label { text: "Клавиши"; color: Theme.onSurface; font.pixelSize: 16; font.weight: Font.Medium; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                // One grid, so the keys and what they do stay in two aligned columns.
                GridLayout {
                    objectName: "keysGrid"
                    columns: 2
                    columnSpacing: 16
                    rowSpacing: 8
                    Layout.fillWidth: true
                    KeyName { text: "Ctrl+N" }
                    MutedText { text: "Новый контакт"; Layout.fillWidth: true }
                    KeyName { text: "Ctrl+F" }
                    MutedText { text: "Поиск по имени"; Layout.fillWidth: true }
                    KeyName { text: "Esc, Alt+←" }
                    MutedText { text: "Назад, закрыть окно"; Layout.fillWidth: true }
                    KeyName { text: "Tab, Enter" }
                    MutedText { text: "Перейти, нажать"; Layout.fillWidth: true }
                    KeyName { text: "Ctrl+Shift+A" }
                    MutedText { text: "Ответить на звонок"; Layout.fillWidth: true }
                    KeyName { text: "Ctrl+Shift+D" }
                    MutedText { text: "Отклонить звонок"; Layout.fillWidth: true }
                    KeyName { text: "M" }
                    MutedText { text: "Микрофон в звонке"; Layout.fillWidth: true }
                    KeyName { text: "V" }
                    MutedText { text: "Камера в звонке"; Layout.fillWidth: true }
                    KeyName { text: "Ctrl+D" }
                    MutedText { text: "Завершить звонок"; Layout.fillWidth: true }
                    KeyName { text: "Ctrl+Q" }
                    MutedText { text: "Выйти из Tarvelo"; Layout.fillWidth: true }
                }
            }

            Label {
                text: "Что знает сервер"
                color: Theme.onSurface
                font.pixelSize: 16
                font.weight: Font.Medium
                Layout.topMargin: 8
            }
            MutedText {
                text: "Ваш публичный ключ, IP-адрес и то, что прямо сейчас идёт звонок. Содержимое разговора, список контактов и история звонков остаются только на устройствах."
                Layout.fillWidth: true
            }

            BrandLockup {
                markSize: 24
                showOrganization: true
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
            }
            Label {
                text: "Tarvelo — разработка Ostrane"
                color: Theme.onSurfaceVariant
                font.pixelSize: 12
                Layout.alignment: Qt.AlignHCenter
            }
            // _VersionLine
            Label {
                objectName: "versionLine"
                text: model.versionText
                color: model.updateAvailable ? Theme.error : Theme.onSurfaceVariant
                font.pixelSize: 12
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }

    NoticeDialog {
        id: unbindDialog
        parent: Overlay.overlay
        dismissible: true
        title: "Отвязать номер?"
        paragraphs: ["Вас перестанут находить по телефонной книге. Контакты, которые уже добавлены, останутся, и звонить вы сможете по-прежнему."]
        acceptText: "Отвязать"
        rejectText: "Отмена"
        onAccepted: model.unbindPhone()
    }

    NoticeDialog {
        id: sendDialog
        parent: Overlay.overlay
        dismissible: true
        title: "Перенести личность?"
        paragraphs: ["На то устройство уедет ключ личности. Адресная книга подтянется туда сама — она хранится зашифрованной.",
                     "Пока включены оба, звонок приходит на оба."]
        caption: "Отпечаток устройства-получателя"
        acceptText: "Перенести"
        rejectText: "Отмена"
        onAccepted: sender.send(sender.target)
    }

    component KeyName: Label {
        font.family: "monospace"
        color: Theme.onSurface
        Layout.preferredWidth: 120
        Layout.alignment: Qt.AlignTop
    }
}
