import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo
import "../a11y.js" as A11y

Item {
    id: root
    width: 420
    height: 760

    StackView { id: view; anchors.fill: parent }
    Component { id: pageComponent; AddContactPage {} }

    TestCase {
        name: "AddContactPage"
        when: windowShown

        property var page: null

        function init() {
            bench.reset()
            view.clear()
            page = view.push(pageComponent, {}, StackView.Immediate)
            waitForItemPolished(page)
            waitForRendering(view)
            verify(bench.waitOnline())
        }

        function grab(name) {
            waitForRendering(view)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/" + name + ".png")
        }

        // Every control a screen reader meets has a name and a role.
        function test_everyControlHasAName() {
            compare(A11y.unnamed(page, bench), [])
            page.tabs.currentIndex = 1
            page.linkField.text = bench.newPerson("Анна").uri
            waitForRendering(view)
            compare(A11y.unnamed(page, bench), [])
        }

        function test_opensOnThePhoneTab() {
            compare(page.title, "Новый контакт")
            compare(page.tabs.currentIndex, 0)
            compare(page.tabs.itemAt(0).text, "По номеру")
            compare(page.tabs.itemAt(1).text, "По ссылке")
            compare(page.phoneField.text, "+7")
            compare(page.linkField.text, "")
            verify(!page.model.hasMatch)
            grab("add-contact-phone")
        }

        function test_numberWrittenAnyWayFindsTheSameIdentity_data() {
            return [{ tag: "spaces" }, { tag: "brackets and 8" }, { tag: "plus seven" }]
        }

        function test_numberWrittenAnyWayFindsTheSameIdentity(data) {
            const bound = bench.bindPhoneElsewhere()
            verify(bound.phone !== "")
            const d = bound.phone.substring(2)
            const typed = data.tag === "spaces" ? "+7 " + d.substring(0, 3) + " " + d.substring(3, 6) + " " + d.substring(6)
                        : data.tag === "brackets and 8" ? "8 (" + d.substring(0, 3) + ") " + d.substring(3, 6) + "-" + d.substring(6, 8) + "-" + d.substring(8)
                        : bound.phone
            page.phoneField.text = typed
            const find = findChild(page, "findButton")
            mouseClick(find)
            // While the search runs the button is disabled and shows progress.
            compare(page.model.searching, true)
            verify(!find.enabled)
            tryVerify(() => page.model.hasMatch, 10000)
            verify(find.enabled)
            compare(page.model.phoneError, "")
            compare(page.model.matchPhone, "+7 " + d.substring(0, 3) + " " + d.substring(3, 6) + "-" + d.substring(6, 8) + "-" + d.substring(8))
            verify(findChild(page, "matchCard").visible)
            if (data.tag === "spaces")
                grab("add-contact-found")

            // Stored under the display-form number, with the phone as the server sent it.
            const stored = []
            page.finished.connect(v => stored.push(v))
            mouseClick(findChild(page, "addFoundButton"))
            tryCompare(stored, "length", 1)
            const c = bench.contact(bound.address)
            verify(c.exists)
            compare(c.name, page.model.matchPhone)
            compare(c.phone, bound.phone)
            compare(c.verified, false)
        }

        function test_searchErrors_data() {
            return [
                { tag: "incomplete", typed: "+7 913 12", online: true,
                  error: "Проверьте номер — похоже, он записан не полностью" },
                { tag: "nobody", typed: "+7 999 000-00-01", online: true,
                  error: "По этому номеру никого нет. Возможно, собеседник ещё не привязал номер в приложении — тогда добавьтесь по ссылке-приглашению." },
                { tag: "offline", typed: "+7 913 123-45-67", online: false, error: "Нет связи с сервером" },
            ]
        }

        function test_searchErrors(data) {
            bench.useServer(data.online)
            page.phoneField.text = data.typed
            page.phoneField.forceActiveFocus()
            keyClick(Qt.Key_Return)
            tryCompare(page.model, "phoneError", data.error, 10000)
            compare(page.model.searching, false)
            verify(!page.model.hasMatch)
            verify(findChild(page, "phoneError").visible)
            if (data.tag === "nobody")
                grab("add-contact-not-found")
        }

        function test_pastingFillsTheNameUnlessTyped() {
            page.tabs.currentIndex = 1
            const anna = bench.newPerson("Анна")
            const boris = bench.newPerson("Борис")
            const pasteButton = findChild(page, "pasteButton")

            page.model.clipboardText() // the clipboard exists
            setClipboard(anna.uri)
            mouseClick(pasteButton)
            compare(page.linkField.text, anna.uri)
            verify(page.model.hasInvite)
            compare(page.nameField.text, "Анна")
            compare(page.model.linkError, "")
            grab("add-contact-invite")

            // A typed name stays when another link is pasted; a cleared one is filled again.
            page.nameField.text = "Аня с работы"
            setClipboard(boris.uri)
            mouseClick(pasteButton)
            compare(page.nameField.text, "Аня с работы")
            page.nameField.text = ""
            setClipboard(anna.uri)
            mouseClick(pasteButton)
            compare(page.nameField.text, "Анна")
        }

        function test_opensWithAHandedOverLink() {
            const anna = bench.newPerson("Анна")
            view.clear()
            page = view.push(pageComponent, { link: anna.uri }, StackView.Immediate)
            waitForItemPolished(page)
            compare(page.tabs.currentIndex, 1)
            compare(page.linkField.text, anna.uri)
            verify(page.model.hasInvite)
            compare(page.nameField.text, "Анна")
            // Nothing is stored before the user confirms.
            verify(!bench.contact(anna.address).exists)
        }

        function test_typingALinkFillsTheWholeName() {
            page.tabs.currentIndex = 1
            const person = bench.newPerson("Анна-Мария")
            // Character by character, as typed: earlier prefixes may already parse.
            for (let i = 1; i <= person.uri.length; ++i)
                page.linkField.text = person.uri.substring(0, i)
            verify(page.model.hasInvite)
            compare(page.nameField.text, "Анна-Мария")
        }

        function test_longLinkScrollsInsideItsBox() {
            page.tabs.currentIndex = 1
            const person = bench.newPerson("Анна-Мария Константинопольская-Щедрина")
            page.linkField.text = person.uri
            verify(page.model.hasInvite)
            waitForRendering(view)
            // The link needs more than four lines: the box stays four lines high, clips and
            // scrolls, and nothing of the text is drawn below it.
            const field = page.linkField
            const box = findChild(page, "linkBox")
            verify(field.lineCount > 4)
            const line = field.contentHeight / field.lineCount
            verify(box.height <= 4 * line + field.topPadding + field.bottomPadding + 1)
            verify(box.clip)
            verify(field.height > box.height)
            grab("add-contact-long-link")
            // Edited to its end and left, the box and the name field show their first letters.
            field.forceActiveFocus()
            field.cursorPosition = field.length
            waitForRendering(view)
            const firstLineTop = () => field.mapToItem(box, 0, field.positionToRectangle(0).y).y
            verify(firstLineTop() < 0)
            page.nameField.forceActiveFocus()
            waitForRendering(view)
            verify(firstLineTop() >= 0, "the link's first line at " + firstLineTop())
            page.nameField.text = "Анна-Мария Константинопольская-Щедрина из Нижнего Новгорода"
            findChild(page, "scanButton").forceActiveFocus()
            verify(page.nameField.positionToRectangle(0).x >= 0)
        }

        function test_linkErrors_data() {
            return [
                { tag: "not an invite", text: "https://example.org/hello", error: "Это не похоже на приглашение Tarvelo" },
                { tag: "only spaces", text: "    ", error: "" },
                { tag: "empty", text: "", error: "" },
            ]
        }

        function test_linkErrors(data) {
            page.tabs.currentIndex = 1
            page.linkField.text = "x"
            page.linkField.text = data.text
            compare(page.model.linkError, data.error)
            verify(!page.model.hasInvite)
            verify(!page.nameField.visible)
            verify(!findChild(page, "saveButton").visible)
            if (data.tag === "not an invite")
                grab("add-contact-bad-link")
        }

        function test_savingWithoutANameStoresAnEmptyName() {
            page.tabs.currentIndex = 1
            const nameless = bench.newPerson("")
            page.linkField.text = nameless.uri
            verify(page.model.hasInvite)
            compare(page.nameField.text, "")
            const closed = []
            page.finished.connect(v => closed.push(v))
            mouseClick(findChild(page, "saveButton"))
            tryCompare(closed, "length", 1)
            const c = bench.contact(nameless.address)
            verify(c.exists)
            compare(c.name, "")
        }

        function test_aSaveThatFailsIsReportedAndStoresNothing() {
            page.tabs.currentIndex = 1
            const vera = bench.newPerson("Вера")
            page.linkField.text = vera.uri
            bench.blockContactWrites(true)
            mouseClick(findChild(page, "saveButton"))
            tryCompare(Notices, "last", "Не удалось сохранить контакт")
            bench.blockContactWrites(false)
            verify(!page.closed)
            verify(!bench.contact(vera.address).exists)
            grab("add-contact-save-failed")
        }

        function test_addingAKnownContactReplacesItsRecord() {
            const vera = bench.newPerson("Вера")
            bench.addContact(vera, "Вера Павловна", "+79131234567", "qr")
            page.tabs.currentIndex = 1
            page.linkField.text = vera.uri
            page.nameField.text = "  Вера  "
            mouseClick(findChild(page, "saveButton"))
            tryVerify(() => page.closed)
            const c = bench.contact(vera.address)
            compare(c.name, "Вера")
            compare(c.verified, false)
            compare(c.phone, undefined)
            compare(c.count, 1)
        }

        function test_scanningFillsTheLinkAndName() {
            page.tabs.currentIndex = 1
            const gleb = bench.newPerson("Глеб")
            mouseClick(findChild(page, "scanButton"))
            const scanner = view.currentItem
            compare(scanner.title, "Сканировать код")
            scanner.scanner.report([gleb.uri])
            tryCompare(view, "currentItem", page)
            compare(page.linkField.text, gleb.uri)
            compare(page.nameField.text, "Глеб")
            verify(page.model.hasInvite)
        }

        function test_leavingTheScannerChangesNothing() {
            page.tabs.currentIndex = 1
            mouseClick(findChild(page, "scanButton"))
            view.currentItem.close(null)
            tryCompare(view, "currentItem", page)
            compare(page.linkField.text, "")
            verify(!page.model.hasInvite)
        }

        function setClipboard(text) {
            clipboardHelper.text = text
            clipboardHelper.selectAll()
            clipboardHelper.copy()
        }

        TextEdit { id: clipboardHelper; visible: false }
    }
}
