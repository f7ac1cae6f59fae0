import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo

// The home screen over a real contact book and call log, with the connection set by hand.
Item {
    id: root
    width: 400
    height: 760

    Component {
        id: homeComponent
        HomePage { anchors.fill: parent }
    }
    CallPresenter { id: presenter; controller: fixture.controller; contacts: fixture.contacts }
    AddContactModel { id: clipboardReader }
    Component {
        id: fieldComponent
        FormField { width: 120 }
    }

    TestCase {
        id: test
        name: "HomePage"
        when: windowShown

        property var page

        function init() {
            fixture.reset()
            page = createTemporaryObject(homeComponent, root)
            waitForRendering(page)
        }

        function item(name) { return findChild(page, name) }

        function grab(fileName) {
            if (!grabDir)
                return
            let done = false
            root.Window.window.contentItem.grabToImage(result => { result.saveToFile(grabDir + "/" + fileName + ".png"); done = true })
            tryVerify(() => done)
        }

        function tiles() {
            const list = item("contactList")
            const rows = []
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const row = list.contentItem.children[i]
                if (row.address !== undefined)
                    rows.push(row)
            }
            return rows.sort((a, b) => a.y - b.y)
        }

        function test_resizingGivesNoBindingLoop() {
            failOnWarning(/Binding loop/)
            fixture.addContact("Вера", false, false, "+79131234567")
            for (const width of [360, 900, 400, 1600, 420]) {
                root.width = width
                waitForRendering(page)
            }
            root.width = 400
        }

        // At the narrowest window a contact with a phone keeps its whole status, on a line of
        // its own; in a wide one phone and status share the line.
        function test_statusNotCutBehindThePhone_data() {
            return [
                { tag: "360", width: 360, wrapped: true },
                { tag: "600", width: 600, wrapped: false },
            ]
        }
        function test_statusNotCutBehindThePhone(data) {
            root.width = data.width
            fixture.addContact("Вера", false, false, "+79131234567")
            waitForRendering(page)
            const row = tiles()[0]
            const status = findChild(row, "statusText")
            compare(status.text, "Не подтверждён")
            verify(!status.truncated)
            verify(!findChild(row, "phoneText").truncated)
            compare(findChild(row, "phoneText").text, data.wrapped ? "+7 913 123-45-67" : "+7 913 123-45-67  ·  ")
            grab("home_narrow_" + data.tag)
            root.width = 400
        }

        // Typing on the screen filters the list by name, in any case; Escape shows all again.
        function test_typeToFilter() {
            fixture.addContact("Вера")
            fixture.addContact("Юрий")
            fixture.addContact("Антон Верный")
            waitForRendering(page)
            page.forceActiveFocus()
            keyClick("b")
            compare(item("filterField").text, "b")
            compare(tiles().length, 0)
            verify(item("noMatches").visible)
            verify(!item("emptyState").visible)
            keyClick(Qt.Key_Backspace)
            item("filterField").text = "вер"
            waitForRendering(page)
            compare(tiles().map(t => t.name).sort(), ["Антон Верный", "Вера"])
            keyClick(Qt.Key_Escape)
            compare(item("filterField").text, "")
            compare(tiles().length, 3)
        }

        // A filter that matches nothing leaves the strips and the filter where they were, with
        // "Никого не нашли" right below the filter.
        function test_noMatchesKeepsTheTopInPlace_data() {
            return [{ tag: "360x640", width: 360, height: 640 }, { tag: "420x760", width: 420, height: 760 },
                    { tag: "1024x700", width: 1024, height: 700 }, { tag: "1600x1000", width: 1600, height: 1000 }]
        }
        function test_noMatchesKeepsTheTopInPlace(data) {
            root.width = data.width
            root.height = data.height
            fixture.addContact("Вера")
            fixture.addContact("Юрий")
            waitForRendering(page)
            const filter = item("filterField")
            const filterY = filter.mapToItem(page, 0, 0).y
            const promptY = item("phonePrompt").mapToItem(page, 0, 0).y
            filter.text = "ъъъ"
            waitForRendering(page)
            const none = item("noMatches")
            verify(none.visible)
            compare(filter.mapToItem(page, 0, 0).y, filterY)
            compare(item("phonePrompt").mapToItem(page, 0, 0).y, promptY)
            const textTop = none.mapToItem(page, 0, 0).y + none.topPadding
            const filterBottom = filterY + filter.height
            verify(textTop >= filterBottom && textTop <= filterBottom + 40, "«Никого не нашли» at " + textTop + ", filter ends at " + filterBottom)
            grab("home_no_matches_" + data.tag)
            root.width = 400
            root.height = 760
        }

        // However long the list and wherever it is scrolled, the add button lies over no row's
        // call buttons.
        function test_addButtonCoversNoRow_data() { return test_noMatchesKeepsTheTopInPlace_data() }
        function test_addButtonCoversNoRow(data) {
            root.width = data.width
            root.height = data.height
            for (let i = 0; i < 15; ++i)
                fixture.addContact("Контакт " + (i + 10))
            waitForRendering(page)
            const list = item("contactList")
            const add = item("addContact")
            const addBox = add.mapToItem(page, 0, 0, add.width, add.height)
            const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
            // The part of a box the list shows (it clips its rows).
            const shown = (a, b) => {
                const x = Math.max(a.x, b.x), y = Math.max(a.y, b.y)
                return Qt.rect(x, y, Math.min(a.x + a.width, b.x + b.width) - x, Math.min(a.y + a.height, b.y + b.height) - y)
            }
            for (const end of [false, true]) {
                if (end)
                    list.positionViewAtEnd()
                waitForRendering(page)
                const listBox = list.mapToItem(page, 0, 0, list.width, list.height)
                for (const row of tiles()) {
                    for (const name of ["voiceCall", "videoCall"]) {
                        const button = findChild(row, name)
                        const box = button.mapToItem(page, 0, 0, button.width, button.height)
                        if (overlaps(box, listBox))
                            verify(!overlaps(shown(box, listBox), addBox), row.name + ": " + name + " under the add button")
                    }
                }
            }
            grab("home_add_button_" + data.tag)
            root.width = 400
            root.height = 760
        }

        // The row's menu opens by the right button, the Menu key and Shift+F10, with the row's
        // six actions.
        // A row under the pointer or the keyboard, or its menu, readies the call engine
        // (AppShell.callExpected); home shown with the pointer elsewhere does not.
        function test_signsOfACall_data() {
            return [
                { tag: "nothing", how: "none", expected: false },
                { tag: "pointer on a row", how: "hover", expected: true },
                { tag: "keyboard on a row", how: "tab", expected: true },
                { tag: "menu by key", how: "menu", expected: true },
            ]
        }
        function test_signsOfACall(data) {
            mouseMove(root, 5, 5)
            fixture.addContact("Вера")
            fixture.addContact("Глеб")
            waitForRendering(page)
            spy.clear()
            const row = tiles()[1]
            if (data.how === "hover") {
                mouseMove(row, row.width / 3, row.height / 2)
            } else if (data.how === "tab") {
                item("filterField").forceActiveFocus()
                keyClick(Qt.Key_Tab)
                verify(tiles()[0].activeFocus)
            } else if (data.how === "menu") {
                // Straight to the menu, without the row's focus first.
                spy.clear()
                row.menuRequested(10, 10)
                tryVerify(() => item("contactMenu").opened)
                keyClick(Qt.Key_Escape)
            }
            wait(20)
            compare(spy.count > 0, data.expected)
        }
        SignalSpy { id: spy; target: AppShell; signalName: "callExpected" }

        function test_contactMenuOpens_data() {
            return [{ tag: "right button", how: "mouse" }, { tag: "Menu key", how: "menu" }, { tag: "Shift+F10", how: "f10" }]
        }
        function test_contactMenuOpens(data) {
            fixture.addContact("Вера")
            waitForRendering(page)
            const row = tiles()[0]
            if (data.how === "mouse") {
                mouseClick(row, row.width / 3, row.height / 2, Qt.RightButton)
            } else {
                row.forceActiveFocus(Qt.TabFocusReason)
                if (data.how === "menu")
                    keyClick(Qt.Key_Menu)
                else
                    keyClick(Qt.Key_F10, Qt.ShiftModifier)
            }
            const menu = item("contactMenu")
            tryVerify(() => menu.opened)
            const texts = []
            for (let i = 0; i < menu.count; ++i)
                texts.push(menu.itemAt(i).text)
            compare(texts, ["Позвонить", "Видеозвонок", "Переименовать", "Сверить по QR-коду", "Копировать адрес", "Удалить"])
            grab("home_contact_menu")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !menu.visible)
        }

        function chooseFromMenu(row, name) {
            mouseClick(row, row.width / 3, row.height / 2, Qt.RightButton)
            const menu = item("contactMenu")
            tryVerify(() => menu.opened)
            mouseClick(findChild(menu, name))
            tryVerify(() => !menu.visible)
        }

        // What the menu's actions do: a video call, a new name, the address on the clipboard,
        // the removal question.
        function test_contactMenuActions() {
            page.calls = presenter
            fixture.knowPeer("Вера")
            waitForRendering(page)
            compare(tiles().length, 1)
            const vera = tiles()[0].address
            chooseFromMenu(tiles()[0], "menuRename")
            const dialog = item("renameDialog")
            tryVerify(() => dialog.opened)
            const field = findChild(dialog, "renameField")
            compare(field.text, "Вера")
            verify(field.activeFocus)
            grab("home_rename_dialog")
            field.text = "  Вера Павловна "
            keyClick(Qt.Key_Return)
            tryVerify(() => !dialog.visible)
            tryVerify(() => tiles().length === 1 && tiles()[0].name === "Вера Павловна")

            chooseFromMenu(tiles()[0], "menuCopyAddress")
            compare(clipboardReader.clipboardText(), vera)
            compare(fixture.shellMessage(), "Адрес скопирован")

            chooseFromMenu(tiles()[0], "menuRemove")
            tryVerify(() => item("removeDialog").opened)
            compare(item("removeDialog").title, "Удалить Вера Павловна?")
            mouseClick(findChild(item("removeDialog"), "removeCancel"))
            tryVerify(() => !item("removeDialog").visible)

            chooseFromMenu(tiles()[0], "menuVideoCall")
            tryVerify(() => presenter.present)
            compare(presenter.call.peerAddress, vera)
            verify(presenter.call.video)
            presenter.hangUp()
            tryVerify(() => presenter.ended)
            presenter.dismissEndedCall()
        }

        // A field shows the first letters of a long text whenever it is not being edited.
        function test_fieldShowsTheStartOfALongText() {
            const field = createTemporaryObject(fieldComponent, root)
            const start = () => field.positionToRectangle(0).x
            field.text = "Валерия Константиновна Тихомирова-Полевая"
            verify(start() >= 0, "the text starts at " + start())
            field.forceActiveFocus()
            keyClick(Qt.Key_End)
            verify(start() < 0)
            page.forceActiveFocus()
            verify(start() >= 0, "the text starts at " + start())
        }

        function test_connectionBandOnlyWhenOffline() {
            fixture.setConnection("online")
            compare(item("connectionBand").height, 0)
            fixture.setConnection("offline")
            compare(item("connectionBand").height, 26)
        }

        function test_emptyBookThenFirstContact() {
            verify(item("emptyState").visible)
            verify(!item("contactList").visible)
            grab("home_empty")
            fixture.addContact("Вера")
            verify(!item("emptyState").visible)
            verify(item("contactList").visible)
            compare(tiles().length, 1)
        }

        function test_tileStatus() {
            fixture.addContact("Вера", true, true, "+79131234567")
            fixture.addContact("", false, false)
            fixture.addContact("Юрий", true, false)
            waitForRendering(page)
            const rows = tiles()
            compare(rows.length, 3)
            compare(rows[0].initial, "?")
            compare(rows[0].name, "")
            compare(findChild(rows[0], "statusText").text, "Не подтверждён")
            compare(findChild(rows[1], "statusText").text, "Сменился ключ — нажмите, чтобы разобраться")
            compare(findChild(rows[2], "statusText").text, "Подтверждён")
            fixture.setConnection("online", 42000, true)
            fixture.setPhone("+79130000000")
            grab("home_contacts")
        }

        function test_presenceChangesOnlyTheDot() {
            const address = fixture.addContact("Вера")
            fixture.addContact("Юрий")
            waitForRendering(page)
            let rows = tiles()
            verify(!findChild(rows[0], "onlineDot").visible)
            fixture.setOnline([address])
            verify(findChild(rows[0], "onlineDot").visible)
            verify(!findChild(rows[1], "onlineDot").visible)
            fixture.setOnline([])
            verify(!findChild(rows[0], "onlineDot").visible)
        }

        function test_missedBadge() {
            const badge = item("missedBadge")
            verify(!badge.visible)
            fixture.record("missed", true, false, "Вера", "", 0)
            fixture.record("missed", true, false, "Вера", "", 0)
            fixture.record("missed", true, true, "Юрий", "", 1)
            fixture.record("answered", true, false, "Юрий", "", 1, 30)
            verify(badge.visible)
            compare(item("missedBadgeText").text, "3")
        }

        function test_connectionBanner() {
            const banner = item("connectionBanner")
            fixture.setConnection("connecting")
            verify(!banner.visible)
            fixture.setConnection("online")
            verify(!banner.visible)
            fixture.setConnection("offline")
            verify(banner.visible)
            compare(banner.contentItem.text, "Нет связи с сервером — нажмите, чтобы повторить")
            mouseClick(banner)
            compare(fixture.reconnects(), 1)
            grab("home_offline")
        }

        function test_phonePrompt_data() {
            return [
                { tag: "no phone, offline", phone: "", state: "offline", known: false, shown: true,
                  text: "Привяжите номер — тогда знакомые найдут вас сами" },
                { tag: "no phone, online", phone: "", state: "online", known: true, shown: true,
                  text: "Привяжите номер — тогда знакомые найдут вас сами" },
                { tag: "lost, online", phone: "+79131234567", state: "online", known: false, shown: true,
                  text: "Номер отвязался — по нему вас больше не находят. Привяжите заново" },
                { tag: "lost? offline", phone: "+79131234567", state: "offline", known: false, shown: false },
                { tag: "lost? connecting", phone: "+79131234567", state: "connecting", known: false, shown: false },
                { tag: "bound", phone: "+79131234567", state: "online", known: true, shown: false },
            ]
        }
        function test_phonePrompt(data) {
            fixture.setPhone(data.phone)
            fixture.setConnection(data.state, -1, data.known)
            const prompt = item("phonePrompt")
            compare(prompt.visible, data.shown)
            if (data.shown)
                compare(item("phonePromptText").text, data.text)
        }

        function test_keyChangeBanner() {
            const banner = item("keyChangeBanner")
            verify(!banner.visible)
            compare(banner.height, 0)
            fixture.addContact("Вера", false, true)
            verify(banner.visible)
            compare(item("keyChangeText").text, "У контакта «Вера» сменился ключ — проверьте, прежде чем звонить")
            fixture.addContact("Антон", false, true)
            fixture.addContact("Юрий", false, true)
            compare(item("keyChangeText").text, "Ключ сменился у 3 контактов — проверьте, прежде чем звонить")
            grab("home_key_changes")
        }

        function openDialog() {
            mouseClick(item("keyChangeBanner"))
            let dialog = null
            tryVerify(() => { dialog = item("keyChangeDialog"); return dialog && dialog.opened })
            return dialog
        }

        function test_keyChangeDialogDecides() {
            const vera = fixture.addContact("Вера", true, true)
            const anton = fixture.addContact("Антон", false, true)
            let dialog = openDialog()
            // The first in the book's name order.
            compare(dialog.contactAddress, anton)
            compare(findChild(dialog, "keyChangeTitle").text, "У «Антон» сменился ключ")
            grab("key_change_dialog")
            mouseClick(findChild(dialog, "acceptKey"))
            tryVerify(() => !fixture.hasPendingKey(anton))
            verify(!fixture.isVerified(anton))
            compare(item("keyChangeText").text, "У контакта «Вера» сменился ключ — проверьте, прежде чем звонить")
            tryVerify(() => !item("keyChangeDialog").visible)
            dialog = openDialog()
            mouseClick(findChild(dialog, "rejectKey"))
            tryVerify(() => !fixture.hasPendingKey(vera))
            verify(fixture.isVerified(vera)) // rejecting keeps the verification
            verify(!item("keyChangeBanner").visible)
        }

        function test_keyChangeDialogForEmptyNameAndDismiss() {
            const nameless = fixture.addContact("", false, true)
            const dialog = openDialog()
            compare(findChild(dialog, "keyChangeTitle").text, "У «» сменился ключ")
            verify(findChild(dialog, "keyChangeBody").text.indexOf("за номером этого контакта мог встать чужой ключ") >= 0)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !item("keyChangeDialog").visible)
            verify(fixture.hasPendingKey(nameless))
        }

        function test_removalDialog() {
            const address = fixture.addContact("Вера")
            waitForRendering(page)
            const row = tiles()[0]
            mousePress(row)
            wait(1000)
            mouseRelease(row)
            const dialog = item("removeDialog")
            tryVerify(() => dialog.opened)
            compare(dialog.title, "Удалить Вера?")
            grab("home_remove_dialog")
            mouseClick(findChild(dialog, "removeCancel"))
            tryVerify(() => !dialog.visible)
            compare(tiles().length, 1)
            dialog.ask(address, "Вера")
            tryVerify(() => dialog.opened)
            mouseClick(findChild(dialog, "removeConfirm"))
            tryVerify(() => item("emptyState").visible)
        }

        function test_latencyLabel_data() {
            return [
                { tag: "none", micros: -1, shown: false },
                { tag: "79.9 ms", micros: 79900, shown: true, text: "79 мс", color: "#3fbf6a" },
                { tag: "80 ms", micros: 80000, shown: true, text: "80 мс", color: "#e0a83c" },
                { tag: "199 ms", micros: 199999, shown: true, text: "199 мс", color: "#e0a83c" },
                { tag: "200 ms", micros: 200000, shown: true, text: "200 мс", color: String(Theme.error) },
            ]
        }
        function test_latencyLabel(data) {
            fixture.setConnection("online", data.micros, true)
            const label = item("latencyLabel")
            compare(label.shown, data.shown)
            if (!data.shown) {
                compare(label.implicitWidth, 0)
                return
            }
            compare(label.children[0].text, data.text)
            compare(String(label.valueColor), data.color)
        }

        function test_latencyLabelMeasuresAtOnce() {
            // Created in the foreground: the first ping goes out at once.
            if (Qt.application.state !== Qt.ApplicationActive)
                skip("the application is not active on this platform")
            const before = fixture.pings()
            createTemporaryObject(homeComponent, root)
            tryVerify(() => fixture.pings() > before)
        }

        function test_connectionDot_data() {
            return [
                { tag: "online", state: "online", color: "#3fbf6a", pulsing: false, tip: "На связи" },
                { tag: "connecting", state: "connecting", color: "#e0a83c", pulsing: true, tip: "Подключаемся" },
                { tag: "offline", state: "offline", color: String(Theme.outline), pulsing: false, tip: "Нет связи" },
            ]
        }
        function test_connectionDot(data) {
            fixture.setConnection(data.state)
            const dot = item("connectionDot")
            compare(String(dot.dotColor), data.color)
            compare(dot.pulsing, data.pulsing)
            compare(dot.tooltip, data.tip)
            compare(dot.width, 10)
        }

        function test_dotStopsPulsingOpaque() {
            fixture.setConnection("connecting")
            const dot = item("connectionDot")
            wait(450)
            fixture.setConnection("online")
            compare(dot.children[0].opacity, 1)
        }
    }
}
