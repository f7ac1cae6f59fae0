import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The user's own card: the invite as a QR code and the key fingerprint contacts compare.
ScreenPage {
    id: page

    readonly property alias model: model
    readonly property alias qrCode: qrCode

    title: "Моя карточка"

    IdentityModel { id: model }

    FocusFlickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true

        ColumnLayout {
            id: column
            // A readable column in the middle of a wide window.
            width: Math.min(parent.width - 48, Theme.readableWidth)
            x: (parent.width - width) / 2
            y: 24
            spacing: 16

            BrandLockup {
                markSize: 32
                showOrganization: true
                Layout.alignment: Qt.AlignHCenter
            }

            // The white card is the code's quiet zone: whole-pixel modules, as large as the
            // column allows up to a size a phone camera reads comfortably from a screen.
            Rectangle {
                objectName: "codeCard"
                readonly property int moduleSize: qrCode.moduleCount > 0
                                                  ? Math.max(1, Math.floor(Math.min(column.width, 400) / qrCode.moduleCount)) : 1
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                implicitWidth: moduleSize * qrCode.moduleCount
                implicitHeight: implicitWidth
                radius: 12
                color: "white"

                QrCode {
                    id: qrCode
                    objectName: "inviteCode"
                    anchors.fill: parent
                    text: model.inviteUri
                }
            }

            Label {
                objectName: "ownName"
                visible: model.displayName !== ""
                text: model.displayName
                color: Theme.onSurface
                font.pixelSize: 22
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }

            Label {
                text: "Контрольный код ключа"
                color: Theme.onSurfaceVariant
                font.pixelSize: 12
                Layout.topMargin: 8
            }
            FingerprintText {
                objectName: "fingerprint"
                text: model.fingerprint
                Layout.fillWidth: true
            }
            MutedText {
                text: "Это ваш публичный ключ. Приватная половина не покидает устройство: ни сервер, ни мы восстановить её не сможем."
                Layout.fillWidth: true
            }
            TonalButton {
                objectName: "copyButton"
                glyph: "content_copy"
                text: "Скопировать ссылку-приглашение"
                Layout.fillWidth: true
                onClicked: {
                    model.copyInvite()
                    if (!page.closed)
                        Notices.show("Ссылка скопирована")
                }
            }
        }
    }
}
