import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo
import "../a11y.js" as A11y
import "../keyboard.js" as Keyboard

Item {
    id: root
    width: 420
    height: 760

    StackView { id: view; anchors.fill: parent }
    Component { id: pageComponent; PhoneSetupPage {} }
    Component { id: underneath; Item {} }

    TestCase {
        id: testCase
        name: "PhoneSetupPage"
        when: windowShown

        property var page: null
        property var results: []

        function init() {
            bench.reset()
            verify(bench.waitOnline())
            reopen()
        }

        function reopen() {
            // A screen that closed itself in the test before leaves by a transition: let it end
            // before the stack is made again, or it is still in the window (and the tab chain).
            tryCompare(view, "busy", false)
            view.clear(StackView.Immediate)
            view.push(underneath, {}, StackView.Immediate)
            page = view.push(pageComponent, {}, StackView.Immediate)
            results = []
            page.finished.connect(v => results.push(v))
            waitForItemPolished(page)
            waitForRendering(view)
        }

        function grab(name) {
            waitForRendering(view)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/" + name + ".png")
        }

        // Every control a screen reader meets has a name and a role.
        function test_everyControlHasAName() {
            compare(A11y.unnamed(page, bench), [])
        }

        // Tab walks the screen, narrow and wide, and stops only where the eye sees the focus.
        function test_keyboardWalk_data() {
            return [{ tag: "420", width: 420, height: 760 }, { tag: "1600", width: 1600, height: 1000 }]
        }
        function test_keyboardWalk(data) {
            root.width = data.width
            root.height = data.height
            waitForRendering(view)
            page.forceActiveFocus()
            const seen = Keyboard.walk(testCase, root.Window.window,
                                       item => page.closed ? "the screen, closed with " + JSON.stringify(results)
                                               : Keyboard.within(item, page) ? "" : String(item),
                                       item => (item.objectName || String(item)) + " «" + bench.accessibleName(item) + "»", 40)
            verify(seen.length >= 2)
            root.width = 420
            root.height = 760
        }

        function test_noChannelsNoMessengerButtons() {
            // The development server offers no messenger channels.
            compare(page.title, "Номер телефона")
            verify(!findChild(page, "telegramButton").visible)
            verify(!findChild(page, "maxButton").visible)
            verify(!findChild(page, "orCodeRule").visible)
            verify(page.phoneField.activeFocus)
            grab("phone-setup-number")
        }

        function test_typedLettersAreDropped() {
            page.phoneField.text = ""
            page.phoneField.forceActiveFocus()
            keyClick(Qt.Key_Plus)
            keyClick(Qt.Key_7)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_9)
            keyClick(Qt.Key_B)
            compare(page.phoneField.text, "+79")
            // A number pasted as the hint writes it keeps every character.
            page.phoneField.text = "+7 913 123-45-67"
            compare(page.phoneField.text, "+7 913 123-45-67")
            page.phoneField.text = "тел. +7 (913) 1234567"
            compare(page.phoneField.text, " +7 (913) 1234567")
        }

        function test_incompleteNumberSendsNothing() {
            page.phoneField.text = "+7 91"
            findChild(page, "requestButton").clicked()
            compare(page.model.error, "Проверьте номер: похоже, он записан не полностью.")
            compare(page.model.busy, false)
            compare(page.model.codeSent, false)
            grab("phone-setup-error")
        }

        function test_codeFlowBindsAndCloses() {
            page.phoneField.text = "+7 913 555-12-34"
            // As with a real click, the button holds the focus; the code step must take it.
            const request = findChild(page, "requestButton")
            request.forceActiveFocus()
            request.clicked()
            compare(page.model.busy, true)
            tryCompare(page.model, "codeSent", true, 10000)
            compare(page.model.sentTo, "+7 913 555-12-34")
            tryVerify(() => page.codeField.activeFocus)
            keyClick(Qt.Key_4)
            compare(page.codeField.text, "4")
            page.codeField.text = ""
            grab("phone-setup-code")

            // A wrong code keeps the step with the explanation; "Изменить номер" clears it.
            page.codeField.text = "000000"
            findChild(page, "confirmButton").clicked()
            tryCompare(page.model, "error", "Код не совпал.", 10000)
            verify(findChild(page, "codeError").visible)
            grab("phone-setup-wrong-code")
            findChild(page, "changeNumberButton").clicked()
            compare(page.model.codeSent, false)
            compare(page.model.error, "")
            compare(page.codeField.text, "")
            compare(page.phoneField.text, "+7 913 555-12-34")
        }

        function test_boundAtOnceClosesWithoutTheCodeStep() {
            // This installation already holds the number: the server answers "phone-bound".
            const phone = bench.bindMyPhone()
            // Binding here closed the screen already (every bound event does); open a fresh one.
            compare(results.length, 1)
            reopen()
            page.phoneField.text = phone
            findChild(page, "requestButton").clicked()
            tryCompare(results, "length", 1, 10000)
            compare(results[0], true)
            compare(page.model.codeSent, false)
        }

        function test_serverErrorsAreExplained() {
            // A channel the server does not offer.
            page.model.confirmVia("telegram")
            tryVerify(() => page.model.error !== "" && !page.model.busy, 10000)
            compare(page.model.error, "Этот способ пока не настроен на сервере.")
        }
    }
}
