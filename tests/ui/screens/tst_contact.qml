import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo
import "../a11y.js" as A11y

Item {
    id: root
    width: 420
    height: 860

    StackView { id: view; anchors.fill: parent }
    Component { id: pageComponent; ContactPage {} }
    Component { id: underneath; Item {} }

    TestCase {
        name: "ContactPage"
        when: windowShown

        property var page: null
        property var person: null

        function open(name, phone, via) {
            bench.reset()
            view.clear()
            view.push(underneath, {}, StackView.Immediate)
            person = bench.newPerson(name)
            const address = bench.addContact(person, name, phone, via)
            page = view.push(pageComponent, { address: address }, StackView.Immediate)
            waitForItemPolished(page)
            waitForRendering(view)
            return page
        }

        function grab(name) {
            waitForRendering(view)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/" + name + ".png")
        }

        function scan(text) {
            tryVerify(() => view.currentItem !== page)
            const scanner = view.currentItem
            compare(scanner.title, "Сканировать код")
            if (text === null)
                scanner.close(null)
            else
                scanner.scanner.report([text])
            tryCompare(view, "currentItem", page)
        }

        // Every control a screen reader meets has a name and a role.
        function test_everyControlHasAName() {
            compare(A11y.unnamed(open("Вера", "+79131234567", "qr"), bench), [])
        }

        function test_phoneLineAndTitle_data() {
            return [
                { tag: "named, with phone", name: "Анна", phone: "+79131234567", title: "Анна", line: "+7 913 123-45-67" },
                { tag: "no name, no phone", name: "", phone: "", title: "Контакт", line: "" },
            ]
        }

        function test_phoneLineAndTitle(data) {
            open(data.name, data.phone, "")
            compare(page.title, data.title)
            compare(findChild(page, "phoneLine").visible, data.line !== "")
            compare(page.model.phone, data.line)
            compare(findChild(page, "verificationTitle").text, "Собеседник не подтверждён")
            verify(findChild(page, "verifyButton").visible)
            verify(!findChild(page, "keyChangeCard").visible)
            grab("contact-" + (data.phone !== "" ? "unverified" : "no-phone"))
        }

        function test_verificationStates_data() {
            return [
                { tag: "by code", via: "code", title: "Подтверждён кодом при разговоре", again: true },
                { tag: "by qr", via: "qr", title: "Подтверждён сверкой QR", again: false },
            ]
        }

        function test_verificationStates(data) {
            open("Борис", "", data.via)
            compare(findChild(page, "verificationTitle").text, data.title)
            compare(findChild(page, "verifyAgainButton").visible, data.again)
            verify(!findChild(page, "verifyButton").visible)
            grab("contact-verified-" + data.via)
        }

        function test_scanningTheContactsOwnCardVerifiesIt_data() {
            return [{ tag: "unverified", via: "" }, { tag: "verified by code", via: "code" }]
        }

        function test_scanningTheContactsOwnCardVerifiesIt(data) {
            open("Вера", "", data.via)
            findChild(page, data.via === "" ? "verifyButton" : "verifyAgainButton").clicked()
            scan(person.uri)
            tryCompare(findChild(page, "verificationTitle"), "text", "Подтверждён сверкой QR")
            compare(bench.contact(person.address).verifiedVia, "qr")
            compare(Notices.last, "Вера подтверждён")
            verify(!findChild(page, "verifyAgainButton").visible)
        }

        function test_mismatchChangesNothing_data() {
            return [
                { tag: "another person", other: true, via: "" },
                { tag: "same signing key, other box key", other: false, via: "code" },
            ]
        }

        function test_mismatchChangesNothing(data) {
            open("Глеб", "", data.via)
            const shown = []
            const record = (text, error, ms) => shown.push({ text: text, error: error, ms: ms })
            Notices.shown.connect(record)
            findChild(page, data.via === "" ? "verifyButton" : "verifyAgainButton").clicked()
            scan(data.other ? bench.newPerson("Глеб").uri : person.otherBoxUri)
            Notices.shown.disconnect(record)
            compare(shown.length, 1)
            compare(shown[0].text, "Ключи не совпали. Это либо карточка другого человека, либо ключ контакта подменили — звонить по нему не стоит.")
            compare(shown[0].error, true)
            compare(shown[0].ms, 8000)
            compare(bench.contact(person.address).verifiedVia, data.via)
        }

        function test_leavingTheScannerShowsNothing() {
            open("Дина", "", "")
            const before = Notices.last
            findChild(page, "verifyButton").clicked()
            scan(null)
            compare(Notices.last, before)
            compare(bench.contact(person.address).verified, false)
        }

        function test_removal() {
            open("Ева", "+79131234567", "")
            findChild(page, "deleteButton").clicked()
            const dialog = page.removalDialog
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Удалить Ева?")
            grab("contact-remove-dialog")
            // "Отмена" keeps the contact.
            dialog.reject()
            tryCompare(dialog, "visible", false)
            verify(bench.contact(person.address).exists)
            findChild(page, "deleteButton").clicked()
            tryCompare(dialog, "opened", true)
            dialog.accept()
            tryVerify(() => page.closed)
            verify(!bench.contact(person.address).exists)
            compare(view.depth, 1)
        }

        function test_pendingKeyChangeShowsAndOpensTheDialog() {
            open("Зоя", "+79131234567", "qr")
            const card = findChild(page, "keyChangeCard")
            verify(!card.visible)
            // The book's change shows at once.
            bench.addPendingKey(person.address)
            verify(card.visible)
            waitForItemPolished(page)
            waitForRendering(view)
            grab("contact-key-change")
            findChild(card, "keyChangeArea").clicked(null)
            const dialog = page.keyChangeDialog
            tryCompare(dialog, "opened", true)
            compare(findChild(dialog, "keyChangeTitle").text, "У «Зоя» сменился ключ")
            grab("contact-key-change-dialog")
            // Keeping the old key ends the pending change; the card goes at once.
            mouseClick(findChild(dialog, "rejectKey"))
            tryVerify(() => !card.visible)
            tryCompare(dialog, "visible", false)
            const kept = bench.contact(person.address)
            verify(kept.exists)
            compare(kept.verifiedVia, "qr")
        }

        function test_callButtonsCloseTheScreen() {
            open("Жанна", "", "")
            mouseClick(findChild(page, "videoCallButton"))
            tryVerify(() => page.closed)
            compare(view.depth, 1)
        }
    }
}
