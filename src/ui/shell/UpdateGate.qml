import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// Stands in front of the shell: a waiting screen until the first update check answered, the
// blocking screen while this version is blocked, the shell otherwise. The shell reached through
// `child` is in reach only while shown (`enabled` follows), and takes the keyboard itself then.
Item {
    id: gate

    property Component child
    // The application's checker; tests hand in their own.
    property UpdateChecker checker: UpdateChecker
    readonly property bool blocked: checker.checkedOnce && checker.verdict === Updates.UpdateVerdict.blocked
    readonly property string screen: !checker.checkedOnce ? "checking" : blocked ? "blocked" : "shell"

    // Each return to the foreground asks again.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive) // qmllint disable type
                checker.checkNow()
        }
    }

    // The child is made while the first check is under way, out of sight and out of the
    // keyboard's and the pointer's reach, so that it is there as soon as the check lets it in
    // (its making and the check's round trip go on at the same time). A blocked version has none.
    Loader {
        id: childArea
        objectName: "gateChild"
        anchors.fill: parent
        active: !gate.blocked
        visible: gate.screen === "shell"
        enabled: visible
        sourceComponent: gate.child
    }

    // The waiting or the blocking screen, over the child's place. The waiting screen is made
    // only once the window shows it: a check answered before the window appears needs none.
    Loader {
        objectName: "gateContent"
        anchors.fill: parent
        active: gate.screen === "blocked" || (gate.screen === "checking" && gate.Window.visibility !== Window.Hidden)
        sourceComponent: gate.screen === "checking" ? checking : required
    }

    Component {
        id: checking
        Rectangle {
            objectName: "checkingScreen"
            color: Theme.pageBackground
            Column {
                anchors.centerIn: parent
                spacing: 28
                OstraneMark { size: 56; anchors.horizontalCenter: parent.horizontalCenter }
                BusyIndicator {
                    implicitWidth: 22
                    implicitHeight: 22
                    padding: 0
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
        }
    }

    // The engine finds the ids of this file inside a Component; qmllint of Qt 6.4 does not look
    // past the Component, so its "unqualified access" is switched off on the line that uses one.
    Component {
        id: required
        BlockedScreen { checker: gate.checker } // qmllint disable unqualified
    }

    component BlockedScreen: Rectangle {
        id: blockedScreen
        property UpdateChecker checker
        objectName: "updateRequiredScreen"
        color: Theme.pageBackground
        FocusFlickable {
            anchors.fill: parent
            contentHeight: Math.max(height, column.implicitHeight + 64)
            ColumnLayout {
                id: column
                x: 32
                width: parent.width - 64
                y: Math.max(32, (parent.height - implicitHeight) / 2)
                spacing: 16
                OstraneMark { size: 64; Layout.alignment: Qt.AlignHCenter }
                Label {
                    text: "Нужно обновить приложение"
                    font.pixelSize: 24
                    color: Theme.onSurface
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "updateExplanation"
                    text: "Вышла версия " + blockedScreen.checker.latestVersion + ", у вас " + blockedScreen.checker.installedVersion
                          + ". Старые версии отключены: разные версии по-разному договариваются о шифровании, и звонок между ними мог бы оказаться не защищён."
                    color: Theme.outline
                    lineHeight: 1.45
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                Rectangle {
                    objectName: "updateNotes"
                    visible: blockedScreen.checker.notes.trim() !== ""
                    radius: 12
                    color: Theme.surfaceContainerHighest
                    Layout.fillWidth: true
                    implicitHeight: notes.implicitHeight + 32
                    Label {
                        id: notes
                        x: 16; y: 16
                        width: parent.width - 32
                        text: blockedScreen.checker.notes
                        lineHeight: 1.4
                        wrapMode: Text.Wrap
                        color: Theme.onSurface
                    }
                }
                FilledButton {
                    objectName: "downloadUpdate"
                    visible: blockedScreen.checker.downloadUrl !== ""
                    text: "Скачать новую версию"
                    Layout.alignment: Qt.AlignHCenter
                    contentItem: Row {
                        spacing: 8
                        GlyphIcon { glyph: "download"; size: 20; color: Theme.onPrimary; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: "Скачать новую версию"; color: Theme.onPrimary; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
                    }
                    onClicked: Qt.openUrlExternally(blockedScreen.checker.downloadUrl)
                }
                Label {
                    objectName: "askIssuer"
                    visible: blockedScreen.checker.downloadUrl === ""
                    text: "Обратитесь к тому, кто выдал вам приложение."
                    color: Theme.outline
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                TextLinkButton {
                    objectName: "checkAgain"
                    text: "Проверить ещё раз"
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: blockedScreen.checker.checkNow()
                }
            }
        }
    }
}
