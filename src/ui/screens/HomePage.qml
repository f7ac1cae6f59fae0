import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The main screen: contacts with presence and verification, calls, and the entrances to the
// other screens.
Page {
    id: page

    objectName: "homePage"
    property alias contacts: contactModel
    // Places calls; the shell hands in its presenter.
    property CallPresenter calls
    // How much of the bottom edge the shell's snack bar covers at the moment; the floating
    // button moves up above it.
    property real coveredBottom: 0
    // The contact whose screen is open beside the list; its row is marked.
    property string selectedAddress

    background: Rectangle { color: Theme.pageBackground }

    // Letters typed while nothing else takes them go to the filter.
    function typeToFilter(event) {
        if (!filterField.visible || event.text.length !== 1 || event.text < " "
                || (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)))
            return
        filterField.forceActiveFocus()
        filterField.insert(filterField.cursorPosition, event.text)
        event.accepted = true
    }
    function focusFirstRow(reason: int) {
        list.currentIndex = 0
        list.forceActiveFocus(reason)
    }
    function focusFilter() {
        if (filterField.visible)
            filterField.forceActiveFocus()
    }
    Keys.onPressed: event => typeToFilter(event)

    ContactListModel {
        id: contactModel
        contacts: ContactBook
        connection: ConnectionStatus
    }

    header: Column {
        TitleBar {
            width: parent.width
            leading: [
                Item { width: 12; height: 1 },
                BrandLockup { markSize: 28; showOrganization: true; anchors.verticalCenter: parent.verticalCenter },
                Item { width: 12; height: 1 },
                ConnectionDot { objectName: "connectionDot"; showLabel: false; size: 10; anchors.verticalCenter: parent.verticalCenter },
                Item { width: 8; height: 1 },
                LatencyLabel { objectName: "latencyLabel"; interval: 5000; anchors.verticalCenter: parent.verticalCenter }
            ]

            GlyphButton {
                id: callLogButton
                objectName: "callLogButton"
                glyph: "history"
                tip: "Звонки"
                onClicked: AppShell.open("CallLogPage")

                Rectangle {
                    objectName: "missedBadge"
                    readonly property int missed: CallLog.unseenMissed
                    visible: missed >= 1
                    x: parent.width / 2 + 2
                    y: 6
                    height: 16
                    width: Math.max(16, badgeText.implicitWidth + 8)
                    radius: 8
                    color: Theme.error
                    Text {
                        id: badgeText
                        objectName: "missedBadgeText"
                        anchors.centerIn: parent
                        text: parent.missed
                        color: Theme.onError
                        font.pixelSize: 10
                        font.bold: true
                    }
                }
            }
            // The phone-book match button: this platform has no phone book, so it takes no space.
            Item { objectName: "syncButton"; width: 0; height: 0 }
            GlyphButton { glyph: "qr_code"; tip: "Моя карточка"; onClicked: AppShell.open("IdentityPage") }
            GlyphButton { glyph: "settings"; tip: "Настройки"; onClicked: AppShell.open("SettingsPage") }
        }

        // The connection strip's band, only while there is something to show in it.
        Item {
            objectName: "connectionBand"
            width: parent.width
            height: banner.visible ? 26 : 0
            clip: true
            ItemDelegate {
                id: banner
                objectName: "connectionBanner"
                width: parent.width
                height: 26
                visible: ConnectionStatus.stateName === "offline"
                padding: 0
                background: Rectangle { color: Theme.errorContainer }
                contentItem: Label {
                    text: "Нет связи с сервером — нажмите, чтобы повторить"
                    color: Theme.onErrorContainer
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                Accessible.name: "Нет связи с сервером — нажмите, чтобы повторить"
                onClicked: ConnectionStatus.reconnectNow()
                FocusRing { radius: 0; anchors.margins: 2 }
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The phone strip.
        ItemDelegate {
            id: phonePrompt
            objectName: "phonePrompt"
            readonly property bool noPhone: AppSettings.phone === ""
            readonly property bool lost: !noPhone && ConnectionStatus.stateName === "online" && !ConnectionStatus.serverKnowsPhone
            visible: noPhone || lost
            text: lost ? "Номер отвязался — по нему вас больше не находят. Привяжите заново"
                       : "Привяжите номер — тогда знакомые найдут вас сами"
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? implicitHeight : 0
            padding: 12
            leftPadding: 16
            background: Rectangle { color: phonePrompt.lost ? Theme.errorContainer : Theme.primaryContainer }
            contentItem: RowLayout {
                spacing: 12
                GlyphIcon {
                    glyph: phonePrompt.lost ? "warning" : "phone"
                    color: phonePrompt.lost ? Theme.onErrorContainer : Theme.onPrimaryContainer
                }
                Label {
                    objectName: "phonePromptText"
                    text: phonePrompt.text
                    color: phonePrompt.lost ? Theme.onErrorContainer : Theme.onPrimaryContainer
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                GlyphIcon {
                    glyph: "chevron_right"
                    color: phonePrompt.lost ? Theme.onErrorContainer : Theme.onPrimaryContainer
                }
            }
            Accessible.name: text
            onClicked: AppShell.open("PhoneSetupPage")
            FocusRing { radius: 0; anchors.margins: 2 }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }

        KeyChangeBanner {
            objectName: "keyChangeBanner"
            contacts: contactModel
        }

        // Type to find a contact by name: the field takes what is typed anywhere on the
        // screen; Escape empties it.
        FormField {
            id: filterField
            objectName: "filterField"
            visible: contactModel.total > 0
            placeholderText: "Поиск по имени"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Accessible.name: "Поиск по имени"
            onTextChanged: contactModel.filter = text
            Keys.onEscapePressed: event => {
                if (text === "") {
                    event.accepted = false
                    return
                }
                clear()
            }
            Keys.onDownPressed: page.focusFirstRow(Qt.OtherFocusReason)
            // Tab goes to the first row itself, never into one of its buttons.
            Keys.onTabPressed: event => {
                if (contactModel.count > 0)
                    page.focusFirstRow(Qt.TabFocusReason)
                else
                    event.accepted = false
            }
            Keys.onReturnPressed: {
                const first = list.itemAtIndex(0) as ContactTile
                if (first)
                    first.open()
            }
        }

        Label {
            objectName: "noMatches"
            visible: contactModel.total > 0 && contactModel.count === 0
            text: "Никого не нашли"
            color: Theme.outline
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignTop
            // The rest of the column: what is above stays at the top.
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 24
        }

        ListView {
            id: list
            objectName: "contactList"
            visible: contactModel.count > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: contactModel
            keyNavigationEnabled: true
            activeFocusOnTab: true
            Keys.onUpPressed: event => {
                if (currentIndex <= 0)
                    filterField.forceActiveFocus()
                else
                    event.accepted = false
            }
            // The keyboard comes to the list on the current row itself, not into a button of
            // it that had the keyboard before.
            onActiveFocusChanged: {
                if (activeFocus && currentItem && !currentItem.activeFocus)
                    currentItem.forceActiveFocus(Qt.TabFocusReason)
            }
            // The rows end above the add button, which never lies over one of them.
            Layout.bottomMargin: addButton.height + addButton.anchors.bottomMargin
            // The engine finds this file's ids inside the delegate; qmllint of Qt 6.4 does not look
            // past the delegate's component, so "unqualified access" is off on the lines using one.
            delegate: ContactTile {
                id: contactRow
                objectName: "contactRow"
                width: ListView.view.width
                focus: ListView.isCurrentItem
                highlighted: page.selectedAddress !== "" && page.selectedAddress === contactRow.address // qmllint disable unqualified
                onCall: video => page.calls && page.calls.placeCall(contactRow.address, video)
                onOpen: AppShell.open("ContactPage", { address: contactRow.address })
                onRemove: page.made(removalLoader).ask(contactRow.address, contactRow.name) // qmllint disable unqualified
                onMenuRequested: (x, y) => page.made(menuLoader).openFor(contactRow, x, y) // qmllint disable unqualified
            }
        }

        // The empty list, made only while the book is empty.
        Loader {
            objectName: "emptyState"
            active: contactModel.total === 0
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: Item {
                ColumnLayout {
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 48, 420)
                    spacing: 16
                    OstraneMark { size: 56; Layout.alignment: Qt.AlignHCenter }
                    Label {
                        text: "Пока никого нет"
                        font.pixelSize: 22
                        color: Theme.onSurface
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                    Label {
                        text: "Обменяйтесь приглашениями: покажите свой QR-код или отправьте ссылку. Сервер в знакомстве не участвует и списка контактов не видит."
                        color: Theme.outline
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }

    RoundButton {
        id: addButton
        objectName: "addContact"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 16
        anchors.bottomMargin: 16 + page.coveredBottom
        Behavior on anchors.bottomMargin { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        height: 56
        radius: 16
        leftPadding: 16
        rightPadding: 20
        background: Rectangle {
            radius: 16
            color: Theme.primaryContainer
            Rectangle { anchors.fill: parent; radius: parent.radius; color: Theme.onPrimaryContainer; opacity: addButton.down ? 0.12 : addButton.hovered ? 0.08 : 0 }
        }
        contentItem: Row {
            spacing: 8
            GlyphIcon { glyph: "person_add"; color: Theme.onPrimaryContainer; anchors.verticalCenter: parent.verticalCenter }
            Label {
                text: "Добавить"
                color: Theme.onPrimaryContainer
                font.pixelSize: 14
                font.weight: Font.Medium
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Accessible.name: "Добавить"
        onClicked: AppShell.open("AddContactPage")
        FocusRing { radius: 19 }
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
    }

    // A contact's actions under the right button or the Menu key, and the two dialogs, each
    // made the first time it is wanted (home opens without them). qmllint of Qt 6.4 does not
    // look past their components for this file's ids: "unqualified access" is off where used.
    function made(loader: Loader): var {
        loader.active = true
        return loader.item
    }
    Loader {
        id: menuLoader
        active: false
        sourceComponent: Component {
            Menu {
                id: contactMenu
                objectName: "contactMenu"
                property string address
                property string name
                function openFor(row: ContactTile, x: real, y: real) {
                    AppShell.expectCall()
                    address = row.address
                    name = row.name
                    popup(row, x, y)
                }
                // A plain surface: the style's own is drawn with an effect the software renderer leaves out.
                background: Rectangle {
                    implicitWidth: 220
                    radius: 4
                    color: Theme.surfaceContainerHigh
                    border.color: Theme.outlineVariant
                }
                MenuItem { objectName: "menuCall"; text: "Позвонить"; onTriggered: page.calls && page.calls.placeCall(contactMenu.address, false) } // qmllint disable unqualified
                MenuItem { objectName: "menuVideoCall"; text: "Видеозвонок"; onTriggered: page.calls && page.calls.placeCall(contactMenu.address, true) } // qmllint disable unqualified
                MenuItem { objectName: "menuRename"; text: "Переименовать"; onTriggered: page.made(renamingLoader).ask(contactMenu.address, contactMenu.name) } // qmllint disable unqualified
                MenuItem {
                    objectName: "menuVerify"
                    text: "Сверить по QR-коду"
                    onTriggered: AppShell.open("ContactPage", { address: contactMenu.address, verifyWhenShown: true })
                }
                MenuItem {
                    objectName: "menuCopyAddress"
                    text: "Копировать адрес"
                    onTriggered: {
                        contactModel.copyAddress(contactMenu.address) // qmllint disable unqualified
                        AppShell.showMessage("Адрес скопирован")
                    }
                }
                MenuItem { objectName: "menuRemove"; text: "Удалить"; onTriggered: page.made(removalLoader).ask(contactMenu.address, contactMenu.name) } // qmllint disable unqualified
            }
        }
    }

    Loader {
        id: renamingLoader
        active: false
        sourceComponent: Component {
            AppDialog {
                id: renaming
                objectName: "renameDialog"
                property string address
                function ask(address: string, name: string) {
                    renaming.address = address
                    nameInput.text = name
                    open()
                    nameInput.selectAll()
                    nameInput.forceActiveFocus()
                }
                title: "Переименовать"
                bottomPadding: 40
                FormField {
                    id: nameInput
                    width: renaming.availableWidth
                    objectName: "renameField"
                    Accessible.name: "Имя контакта"
                    placeholderText: "Имя контакта"
                    onAccepted: renaming.accept()
                }
                footer: DialogButtons {
                    TextLinkButton { objectName: "renameCancel"; text: "Отмена"
                             DialogButtonBox.buttonRole: DialogButtonBox.RejectRole } // qmllint disable type
                    TextLinkButton { objectName: "renameConfirm"; text: "Сохранить"
                             DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole } // qmllint disable type
                }
                onAccepted: contactModel.rename(address, nameInput.text) // qmllint disable unqualified
            }
        }
    }

    Loader {
        id: removalLoader
        active: false
        sourceComponent: Component {
            AppDialog {
                id: removal
                objectName: "removeDialog"
                property string address
                property string name
                function ask(address, name) { removal.address = address; removal.name = name; open() }

                title: "Удалить " + name + "?"
                text: "Контакт исчезнет только с этого устройства. Чтобы вернуть его, понадобится приглашение заново."
                footer: DialogButtons {
                    TextLinkButton { objectName: "removeCancel"; text: "Отмена"
                             DialogButtonBox.buttonRole: DialogButtonBox.RejectRole } // qmllint disable type
                    TextLinkButton { objectName: "removeConfirm"; text: "Удалить"
                             DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole } // qmllint disable type
                }
                onAccepted: contactModel.remove(address) // qmllint disable unqualified
            }
        }
    }

    component ContactTile: ListRow {
        id: tile
        required property string address
        required property string name
        required property string initial
        required property string phone
        required property string status
        required property bool online
        required property int index

        signal call(bool video)
        signal open()
        signal remove()
        // The context menu, at a point of the row.
        signal menuRequested(real x, real y)

        height: subtitle.wrapped ? 88 : 72
        Accessible.name: (name !== "" ? name : "?") + (phone !== "" ? ", " + phone : "") + ", " + statusText.text
        onClicked: open()
        onPressAndHold: remove()
        // A row under the pointer or the keyboard is a call button away from a call.
        HoverHandler { onHoveredChanged: if (hovered) AppShell.expectCall() }
        onActiveFocusChanged: if (activeFocus) AppShell.expectCall()
        // The row pressed becomes the list's current one, where the keyboard comes back to.
        onPressed: if (ListView.view) ListView.view.currentIndex = index

        // One Tab stop per row: Right and Left walk its call buttons, the Menu key (or
        // Shift+F10) and the right button open its menu.
        Keys.onRightPressed: voiceButton.forceActiveFocus(Qt.TabFocusReason)
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                tile.menuRequested(tile.width / 2, tile.height / 2)
                event.accepted = true
            }
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: eventPoint => tile.menuRequested(eventPoint.position.x, eventPoint.position.y)
        }

        readonly property color statusColor: status === "keyChange" ? Theme.error
                                           : status === "verified" ? Theme.primary : Theme.outline

        // Declared as a child and handed over by id: the row's height follows its subtitle.
        contentItem: tileContent
        RowLayout {
            id: tileContent
            spacing: 16
            Item {
                implicitWidth: 40
                implicitHeight: 40
                Rectangle {
                    anchors.fill: parent
                    radius: 20
                    color: Theme.secondaryContainer
                    Label {
                        anchors.centerIn: parent
                        text: tile.initial
                        color: Theme.onSecondaryContainer
                        font.pixelSize: 18
                    }
                }
                Rectangle {
                    objectName: "onlineDot"
                    visible: tile.online
                    width: 13 + 4
                    height: width
                    radius: width / 2
                    color: Theme.pageBackground
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.margins: -3
                    Rectangle { anchors.centerIn: parent; width: 13; height: 13; radius: 6.5; color: "#3FBF6A" }
                }
            }
            ColumnLayout {
                spacing: 2
                // All the width between the avatar and the buttons, whatever its content asks.
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                Label {
                    text: tile.name
                    color: Theme.onSurface
                    font.pixelSize: 16
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                // The phone and the status on one line; in a narrow row the status goes to a
                // line of its own instead of being cut away behind the phone.
                GridLayout {
                    id: subtitle
                    readonly property real statusWidth: statusIcon.implicitWidth + 4 + statusText.implicitWidth
                    readonly property bool wrapped: tile.phone !== ""
                                                    && phoneLine.advanceWidth + 4 + statusWidth > width
                    columns: wrapped ? 1 : 2
                    columnSpacing: 4
                    TextMetrics { id: phoneLine; font: phoneText.font; text: tile.phone + "  ·  " }
                    rowSpacing: 2
                    Layout.fillWidth: true
                    Label {
                        id: phoneText
                        objectName: "phoneText"
                        visible: tile.phone !== ""
                        text: tile.phone + (subtitle.wrapped ? "" : "  ·  ")
                        color: Theme.outline
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        Layout.maximumWidth: subtitle.width
                    }
                    RowLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        GlyphIcon {
                            id: statusIcon
                            glyph: tile.status === "keyChange" ? "gpp_maybe"
                                 : tile.status === "verified" ? "gpp_good" : "shield"
                            size: 14
                            color: tile.statusColor
                        }
                        Label {
                            id: statusText
                            objectName: "statusText"
                            text: tile.status === "keyChange" ? "Сменился ключ — нажмите, чтобы разобраться"
                                : tile.status === "verified" ? "Подтверждён" : "Не подтверждён"
                            color: tile.statusColor
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                    }
                }
            }
            GlyphButton {
                id: voiceButton
                objectName: "voiceCall"
                glyph: "phone"
                tip: "Позвонить"
                focusPolicy: Qt.NoFocus
                onClicked: tile.call(false)
                Keys.onLeftPressed: tile.forceActiveFocus(Qt.TabFocusReason)
                Keys.onRightPressed: videoButton.forceActiveFocus(Qt.TabFocusReason)
            }
            GlyphButton {
                id: videoButton
                objectName: "videoCall"
                glyph: "videocam"
                tip: "Видеозвонок"
                focusPolicy: Qt.NoFocus
                onClicked: tile.call(true)
                Keys.onLeftPressed: voiceButton.forceActiveFocus(Qt.TabFocusReason)
            }
        }

        Rectangle {
            visible: tile.index > 0
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.leftMargin: 72
            anchors.right: parent.right
            height: 1
            color: Theme.outlineVariant
        }
    }
}
