import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// Adding a contact by phone number (directory lookup) or by invite (scan or paste); closes once
// a contact is stored.
ScreenPage {
    id: page

    readonly property alias model: model
    readonly property alias tabs: tabs
    readonly property alias phoneField: phoneField
    readonly property alias linkField: linkField
    readonly property alias nameField: nameField
    // An invite link this screen opens with, on the link tab (a tarvelo: link the desktop handed over).
    property string link: ""
    // The scanner screen's component; tests replace it.
    // The scanner (and the camera's Qt Multimedia with it) is loaded when it opens, not with this
    // screen.
    readonly property url scannerPage: Qt.resolvedUrl("ScanInvitePage.qml")

    title: "Новый контакт"

    // The name field follows the invite's name while it is empty or still shows the name last
    // taken from an invite (a link typed character by character parses at several prefixes); a
    // name of the user's own stays.
    property string offeredName
    function offerName(name) {
        if (nameField.text === "" || nameField.text === offeredName)
            nameField.text = name
        offeredName = name
    }

    AddContactModel {
        id: model
        onStored: page.close(true)
    }

    function scan() {
        const view = page.StackView.view
        if (!view)
            return
        const scanner = view.push(scannerPage, { expecting: "invite" })
        scanner.finished.connect(function (invite) {
            if (!invite || page.closed)
                return
            model.takeScanned(invite)
            linkField.text = invite.uri
            page.offerName(invite.name)
        })
    }

    Component.onCompleted: {
        if (link !== "") {
            tabs.currentIndex = 1
            linkField.text = link
        }
    }

    FontMetrics { id: linkMetrics; font: linkField.font }

    function paste() {
        linkField.text = model.clipboardText()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs
            Layout.fillWidth: true
            Material.background: Theme.surface
            KeyTabButton { objectName: "phoneTab"; text: "По номеру" }
            KeyTabButton { objectName: "linkTab"; text: "По ссылке" }
        }

        StackLayout {
            currentIndex: tabs.currentIndex
            Layout.fillWidth: true
            Layout.fillHeight: true

            // By phone number.
            FocusFlickable {
                contentHeight: phoneColumn.implicitHeight + 32
                clip: true

                ColumnLayout {
                    id: phoneColumn
                    x: (parent.width - width) / 2
                    y: 16
                    width: Math.min(parent.width - 32, Theme.readableWidth)
                    spacing: 12

                    FieldLabel { text: "Номер собеседника" }
                    FormField {
                        id: phoneField
                        Accessible.name: "Номер собеседника"
                        Layout.fillWidth: true
                        Layout.topMargin: -12
                        text: "+7"
                        placeholderText: "+7 913 123-45-67"
                        inputMethodHints: Qt.ImhDialableCharactersOnly
                        onAccepted: model.search(text)
                    }
                    Label {
                        objectName: "phoneError"
                        visible: model.phoneError !== ""
                        text: model.phoneError
                        color: Theme.error
                        wrapMode: Text.WordWrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        Layout.fillWidth: true
                    }
                    BusyFilledButton {
                        id: findButton
                        objectName: "findButton"
                        text: "Найти"
                        busy: model.searching
                        Layout.fillWidth: true
                        onClicked: model.search(phoneField.text)
                    }
                    InfoCard {
                        objectName: "matchCard"
                        visible: model.hasMatch
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        Label { text: "Найден"; color: Theme.onSurfaceVariant; font.pixelSize: 12 }
                        Label { text: model.matchPhone; color: Theme.onSurface; font.pixelSize: 22 }
                        Label { text: "Контрольный код ключа"; color: Theme.onSurfaceVariant; font.pixelSize: 12; Layout.topMargin: 4 }
                        FingerprintText { text: model.matchFingerprint; Layout.fillWidth: true }
                    }
                    FilledButton {
                        objectName: "addFoundButton"
                        visible: model.hasMatch
                        text: "Добавить в контакты"
                        Layout.fillWidth: true
                        onClicked: model.addFound()
                    }
                }
            }

            // By invite.
            FocusFlickable {
                contentHeight: linkColumn.implicitHeight + 32
                clip: true

                ColumnLayout {
                    id: linkColumn
                    x: (parent.width - width) / 2
                    y: 16
                    width: Math.min(parent.width - 32, Theme.readableWidth)
                    spacing: 12

                    TonalButton {
                        objectName: "scanButton"
                        glyph: "qr_code_scanner"
                        text: "Сканировать QR-код"
                        Layout.fillWidth: true
                        onClicked: page.scan()
                    }
                    DividerLabel { text: "или вставьте ссылку"; Layout.fillWidth: true; Layout.topMargin: 8; Layout.bottomMargin: 8 }
                    FieldLabel { text: "Ссылка-приглашение" }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: -8
                        // Two to four lines high; a longer link scrolls inside the box instead
                        // of running out of it.
                        ScrollView {
                            id: linkBox
                            objectName: "linkBox"
                            readonly property real lineHeight: linkMetrics.lineSpacing
                            readonly property real fieldPadding: linkField.topPadding + linkField.bottomPadding
                            Layout.fillWidth: true
                            Layout.preferredHeight: Math.min(Math.max(linkField.implicitHeight, 2 * lineHeight + fieldPadding),
                                                             4 * lineHeight + fieldPadding)
                            clip: true
                            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                            TextArea {
                                id: linkField
                                objectName: "linkField"
                                Accessible.name: "Ссылка-приглашение"
                                placeholderText: "tarvelo://add?s=…"
                                wrapMode: TextEdit.WrapAnywhere
                                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
                                // A link has no tabs or line breaks: Tab moves on, Return adds.
                                Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                                Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                                Keys.onReturnPressed: if (model.hasInvite) model.save(nameField.text)
                                Keys.onEnterPressed: if (model.hasInvite) model.save(nameField.text)
                                onTextChanged: {
                                    model.parse(text)
                                    if (model.hasInvite)
                                        page.offerName(model.inviteName)
                                    showStart()
                                }
                                // Not being edited, the box shows the link from its start.
                                onActiveFocusChanged: showStart()
                                function showStart() {
                                    if (!activeFocus) {
                                        cursorPosition = 0
                                        linkBox.ScrollBar.vertical.position = 0
                                    }
                                }
                            }
                        }
                        GlyphButton {
                            objectName: "pasteButton"
                            glyph: "content_paste"
                            tip: "Вставить из буфера"
                            onClicked: page.paste()
                        }
                    }
                    Label {
                        objectName: "linkError"
                        visible: model.linkError !== ""
                        text: model.linkError
                        color: Theme.error
                        font.pixelSize: 12
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                    FieldLabel { text: "Как записать в книге"; visible: model.hasInvite; Layout.topMargin: 8 }
                    FormField {
                        id: nameField
                        objectName: "nameField"
                        Accessible.name: "Как записать в книге"
                        visible: model.hasInvite
                        onAccepted: model.save(nameField.text)
                        Layout.fillWidth: true
                        Layout.topMargin: -12
                    }
                    InfoCard {
                        objectName: "inviteCard"
                        visible: model.hasInvite
                        Layout.fillWidth: true
                        Label { text: "Контрольный код ключа"; color: Theme.onSurfaceVariant; font.pixelSize: 12 }
                        FingerprintText { text: model.inviteFingerprint; Layout.fillWidth: true }
                        MutedText {
                            text: "Сверьте эти группы с тем, что показывает собеседник у себя. Совпали — ключ настоящий."
                            Layout.fillWidth: true
                        }
                    }
                    FilledButton {
                        objectName: "saveButton"
                        visible: model.hasInvite
                        text: "Добавить в контакты"
                        Layout.fillWidth: true
                        onClicked: model.save(nameField.text)
                    }
                }
            }
        }
    }

    // A tab that shows the keyboard's ring and is chosen with Return and Enter as with Space.
    component KeyTabButton: TabButton {
        id: tab
        Accessible.name: text
        font.capitalization: Font.MixedCase
        FocusRing { radius: 4; anchors.margins: 2 }
        Keys.onReturnPressed: tab.TabBar.tabBar.setCurrentIndex(tab.TabBar.index)
        Keys.onEnterPressed: tab.TabBar.tabBar.setCurrentIndex(tab.TabBar.index)
    }
}
