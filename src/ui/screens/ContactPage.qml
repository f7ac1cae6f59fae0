import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// One contact: phone, call buttons, a pending key change, how far its keys are verified, its
// fingerprint; verification by scanning its card, and removal.
ScreenPage {
    id: page
    objectName: "contactPage"

    property alias address: model.address
    readonly property alias model: model
    readonly property alias removalDialog: removalDialog
    readonly property alias keyChangeDialog: keyChangeDialog
    // The scanner (and the camera's Qt Multimedia with it) is loaded when it opens, not with this
    // screen.
    readonly property url scannerPage: Qt.resolvedUrl("ScanInvitePage.qml")

    // The shell's call presenter (CallPresenter), when it gives one; calls then go through it,
    // otherwise straight to the call controller of the services.
    property CallPresenter calls
    // Opened to verify the contact (from the list's menu): the scanner comes as soon as the
    // screen is shown.
    property bool verifyWhenShown: false
    StackView.onActivated: {
        if (verifyWhenShown) {
            verifyWhenShown = false
            verifyByQr()
        }
    }
    // No camera to film with: a video call goes out as a voice call.
    readonly property bool cameraMissing: MediaDevices !== null && !MediaDevices.hasCamera

    // The screen goes with the call placed: `finished({ video })`.
    function call(video: bool) {
        if (calls)
            calls.placeCall(model.address, video)
        else
            model.call(video)
        page.close({ video: video })
    }

    showTitleBar: model.exists
    title: model.name !== "" ? model.name : "Контакт"
    actions: GlyphButton {
        objectName: "deleteButton"
        glyph: "delete"
        tip: "Удалить"
        onClicked: removalDialog.open()
    }

    ContactModel {
        id: model
        onRemoved: page.close(null)
    }

    // The application's book, as the key-change dialog reads and decides it.
    ContactListModel { id: book; contacts: ContactBook }

    function verifyByQr() {
        const view = page.StackView.view
        if (!view)
            return
        model.beginVerification()
        const name = model.name
        const scanner = view.push(scannerPage, { expecting: "invite" })
        scanner.finished.connect(function (invite) {
            if (!invite)
                return
            if (model.finishVerification(invite))
                Notices.show(name + " подтверждён")
            else
                Notices.showError("Ключи не совпали. Это либо карточка другого человека, либо ключ контакта подменили — звонить по нему не стоит.", 8000)
        })
    }

    FocusFlickable {
        anchors.fill: parent
        visible: model.exists
        contentHeight: column.implicitHeight + 32
        clip: true

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 16
            width: Math.min(parent.width - 32, Theme.readableWidth)
            spacing: 16

            Label {
                objectName: "phoneLine"
                visible: model.phone !== ""
                text: model.phone
                color: Theme.onSurface
                font.pixelSize: 18
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                TonalButton {
                    objectName: "audioCallButton"
                    glyph: "call"
                    text: "Позвонить"
                    // The two buttons share the row equally, whatever their labels.
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    onClicked: page.call(false)
                }
                TonalButton {
                    objectName: "videoCallButton"
                    glyph: page.cameraMissing ? "videocam_off" : "videocam"
                    text: "Видео"
                    Accessible.name: page.cameraMissing ? "Видеозвонок без камеры, только голос" : "Видео"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    onClicked: page.call(!page.cameraMissing)
                }
            }
            MutedText {
                objectName: "noCameraNote"
                visible: page.cameraMissing
                text: "Камера не найдена — видеозвонок пройдёт как голосовой."
                Layout.fillWidth: true
            }

            // _KeyChangeCard
            Rectangle {
                objectName: "keyChangeCard"
                visible: model.hasPendingKey
                Layout.fillWidth: true
                implicitHeight: keyChangeRow.implicitHeight + 32
                radius: 16
                color: Theme.errorContainer

                RowLayout {
                    id: keyChangeRow
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 12
                    GlyphIcon { glyph: "gpp_maybe"; color: Theme.onErrorContainer }
                    Label {
                        text: "Ключ сменился — нажмите, чтобы разобраться"
                        color: Theme.onErrorContainer
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                MouseArea {
                    objectName: "keyChangeArea"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: keyChangeDialog.openFor(book, model.address)
                }
            }

            // _VerificationCard
            InfoCard {
                id: verification
                objectName: "verificationCard"
                Layout.fillWidth: true

                readonly property bool byQr: model.verified && model.verifiedVia === "qr"
                readonly property bool byCode: model.verified && model.verifiedVia !== "qr"

                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    GlyphIcon {
                        Layout.alignment: Qt.AlignVCenter
                        glyph: model.verified ? "verified_user" : "shield"
                        color: model.verified ? "#34C759" : Theme.onSurfaceVariant
                    }
                    Label {
                        objectName: "verificationTitle"
                        text: verification.byQr ? "Подтверждён сверкой QR"
                            : verification.byCode ? "Подтверждён кодом при разговоре" : "Собеседник не подтверждён"
                        color: model.verified ? "#34C759" : Theme.onSurface
                        font.pixelSize: 16
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                MutedText {
                    Layout.fillWidth: true
                    text: verification.byQr ? "Ключ сверен целиком. Если он однажды сменится, приложение не подставит новый молча, а спросит."
                        : verification.byCode ? "Ключ подтверждён шестью цифрами. Этого достаточно в обычной жизни, но сверка по QR-коду надёжнее: короткий код теоретически можно подобрать, ключ целиком — нет."
                        : "Разговор шифруется в любом случае. Но ключ этого контакта приложение получило от сервера, а сервер — не та сторона, которой стоит верить на слово: подменённый ключ выглядел бы точно так же."
                }
                TextLinkButton {
                    objectName: "verifyAgainButton"
                    visible: verification.byCode
                    glyph: "qr_code_scanner"
                    text: "Сверить ещё и по QR"
                    onClicked: page.verifyByQr()
                }
                TonalButton {
                    objectName: "verifyButton"
                    visible: !model.verified
                    glyph: "qr_code_scanner"
                    text: "Сверить по QR-коду"
                    Layout.topMargin: 4
                    onClicked: page.verifyByQr()
                }
                MutedText {
                    visible: !model.verified
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    font.pixelSize: 13
                    text: "Самый надёжный способ: попросите собеседника открыть «Моя карточка» и наведите камеру. Подобрать чужой код нельзя — сверять голосом ничего не придётся."
                }
                MutedText {
                    visible: !model.verified
                    Layout.fillWidth: true
                    font.pixelSize: 13
                    text: "Второй способ — шесть цифр на экране во время разговора: продиктуйте их друг другу и нажмите «Код совпал»."
                }
            }

            Label {
                text: "Отпечаток ключа"
                color: Theme.onSurface
                font.pixelSize: 16
                font.weight: Font.Medium
                Layout.topMargin: 8
            }
            FingerprintText {
                objectName: "fingerprint"
                text: model.fingerprint
                Layout.fillWidth: true
            }
            MutedText {
                Layout.fillWidth: true
                text: "Этими знаками приложение узнаёт собеседника. У разных людей они разные, и подобрать чужой нельзя."
            }
        }
    }

    KeyChangeDialog { id: keyChangeDialog }

    NoticeDialog {
        id: removalDialog
        parent: Overlay.overlay
        dismissible: true
        title: "Удалить " + model.name + "?"
        paragraphs: ["Контакт исчезнет только с этого устройства. Чтобы вернуть его, понадобится приглашение заново."]
        acceptText: "Удалить"
        rejectText: "Отмена"
        onAccepted: model.remove()
    }
}
