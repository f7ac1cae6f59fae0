import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The first start, before home: the name the user shows to the people they call, or none for
// now. `finished()` once it is answered either way.
Page {
    id: page

    objectName: "welcomePage"
    signal finished()

    background: Rectangle { color: Theme.pageBackground }

    WelcomeModel { id: model }

    function finish(name: string) {
        model.finish(name)
        page.finished()
    }

    FocusFlickable {
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 64)
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, Theme.readableWidth)
            x: (parent.width - width) / 2
            y: Math.max(32, (parent.height - implicitHeight) / 2)
            spacing: 16

            OstraneMark { size: 56; Layout.alignment: Qt.AlignHCenter }
            Label {
                text: "Как вас представить?"
                font.pixelSize: 24
                color: Theme.onSurface
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            MutedText {
                text: "Это имя увидят те, кому вы звоните. Оно уходит собеседнику внутри шифра, на сервер не попадает. Изменить его можно в настройках."
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            FieldLabel { text: "Как меня видят"; Layout.topMargin: 8 }
            FormField {
                id: nameField
                objectName: "welcomeName"
                focus: true
                Accessible.name: "Как меня видят"
                Layout.fillWidth: true
                Layout.topMargin: -12
                onAccepted: page.finish(text)
            }
            FilledButton {
                objectName: "welcomeContinue"
                text: "Продолжить"
                enabled: nameField.text.trim() !== ""
                Layout.fillWidth: true
                onClicked: page.finish(nameField.text)
            }
            TextLinkButton {
                objectName: "welcomeSkip"
                text: "Пропустить"
                Layout.alignment: Qt.AlignHCenter
                onClicked: page.finish("")
            }
        }
    }

    Component.onCompleted: nameField.forceActiveFocus()
}
