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

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: parent.width - 48
            spacing: 16

            BrandLockup {
                markSize: 32
                showOrganization: true
                Layout.alignment: Qt.AlignHCenter
            }

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                width: 264
                height: 264
                radius: 16
                color: "white"

                QrCode {
                    id: qrCode
                    objectName: "inviteCode"
                    anchors.fill: parent
                    anchors.margins: 12
                    text: model.inviteUri
                }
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
