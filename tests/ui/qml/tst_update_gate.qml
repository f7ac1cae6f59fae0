import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo

// The update gate's three screens against an update checker with a scripted version document.
Item {
    id: root
    width: 400
    height: 760

    Component {
        id: gateComponent
        UpdateGate {
            anchors.fill: parent
            child: Component { Rectangle { objectName: "content"; color: "green" } }
        }
    }

    Component {
        id: shellGateComponent
        UpdateGate {
            anchors.fill: parent
            child: Component { Shell {} }
        }
    }

    // A window of its own that is not shown yet, as the application's is while its QML loads.
    Component {
        id: hiddenWindowComponent
        Window {
            visible: false
            width: 400
            height: 760
        }
    }

    TestCase {
        name: "UpdateGate"
        when: windowShown

        function init() { fixture.reset() }

        // The screen shown: the waiting or blocking screen, or the child.
        function screenOf(gate) {
            const over = findChild(gate, "gateContent").item
            if (over)
                return over.objectName
            const child = findChild(gate, "gateChild")
            return child.item && child.visible ? child.item.objectName : ""
        }

        function grab(gate, fileName) {
            if (!grabDir)
                return
            waitForRendering(gate)
            let done = false
            root.Window.window.contentItem.grabToImage(result => { result.saveToFile(grabDir + "/" + fileName + ".png"); done = true })
            tryVerify(() => done)
        }

        function blockingDocument(url, notes) {
            const entry = { latest: "2.0.0", blocking: true }
            if (url !== undefined) entry.url = url
            if (notes !== undefined) entry.notes = notes
            return JSON.stringify(entry)
        }

        function test_unreachableServerLetsIn() {
            const checker = fixture.newUpdateChecker("")
            const gate = createTemporaryObject(gateComponent, root, { checker: checker })
            compare(screenOf(gate), "checkingScreen")
            grab(gate, "gate_checking")
            checker.checkNow()
            tryCompare(gate, "screen", "shell")
            compare(screenOf(gate), "content")
        }

        // The waiting screen is made only when a window shows it: a check answered while the
        // window is still hidden lets the child in without one; a window shown while the check
        // is under way shows it.
        function test_waitingScreenOnlyInAShownWindow_data() {
            return [
                { tag: "answered before the window shows", answerFirst: true },
                { tag: "window shown while checking", answerFirst: false },
            ]
        }
        function test_waitingScreenOnlyInAShownWindow(data) {
            const checker = fixture.newUpdateChecker("")
            const window = createTemporaryObject(hiddenWindowComponent, root)
            const gate = createTemporaryObject(gateComponent, window.contentItem, { checker: checker })
            const waiting = findChild(gate, "gateContent")
            compare(gate.screen, "checking")
            compare(waiting.item, null)
            if (data.answerFirst) {
                checker.checkNow()
                tryCompare(gate, "screen", "shell")
                compare(waiting.item, null)
            }
            window.show()
            tryVerify(() => window.visibility !== Window.Hidden)
            if (!data.answerFirst) {
                compare(screenOf(gate), "checkingScreen")
                checker.checkNow()
                tryCompare(gate, "screen", "shell")
            }
            compare(screenOf(gate), "content")
            compare(waiting.item, null)
        }

        // The child is made while the check is under way, out of sight and out of reach; let in,
        // it is shown and takes the keyboard; a blocked version has none.
        function test_childReadyBehindTheWaitingScreen_data() {
            return [
                { tag: "current", document: JSON.stringify({ latest: "1.0.0" }), screen: "shell" },
                { tag: "unreachable", document: "", screen: "shell" },
                { tag: "blocked", document: blockingDocument(), screen: "blocked" },
            ]
        }
        function test_childReadyBehindTheWaitingScreen(data) {
            const checker = fixture.newUpdateChecker(data.document)
            const gate = createTemporaryObject(shellGateComponent, root, { checker: checker })
            const child = findChild(gate, "gateChild")
            verify(child.item !== null)
            verify(!child.visible && !child.enabled)
            compare(screenOf(gate), "checkingScreen")
            // The hidden shell holds neither the application's stack nor the keyboard.
            verify(AppShell.stack !== child.item.stack)
            const home = findChild(child.item, "homePage")
            verify(home !== null && !home.activeFocus)
            for (let item = root.Window.window.activeFocusItem; item; item = item.parent)
                verify(item !== child.item, "the keyboard is in the hidden shell")
            checker.checkNow()
            tryCompare(gate, "screen", data.screen)
            if (data.screen === "blocked") {
                verify(child.item === null)
                compare(screenOf(gate), "updateRequiredScreen")
                return
            }
            compare(screenOf(gate), "shell")
            verify(child.visible && child.enabled)
            compare(AppShell.stack, child.item.stack)
            tryVerify(() => findChild(child.item, "homePage").activeFocus)
        }

        function test_currentLetsIn() {
            const checker = fixture.newUpdateChecker(JSON.stringify({ latest: "1.0.0" }))
            const gate = createTemporaryObject(gateComponent, root, { checker: checker })
            checker.checkNow()
            tryCompare(gate, "screen", "shell")
        }

        function test_blockedWithDownloadAndNotes() {
            const checker = fixture.newUpdateChecker(blockingDocument("https://example.org/tarvelo", "Исправлены звонки."))
            const gate = createTemporaryObject(gateComponent, root, { checker: checker })
            checker.checkNow()
            tryCompare(gate, "screen", "blocked")
            compare(screenOf(gate), "updateRequiredScreen")
            compare(findChild(gate, "updateExplanation").text,
                    "Вышла версия 2.0.0, у вас 1.0.0. Старые версии отключены: разные версии по-разному договариваются о шифровании, и звонок между ними мог бы оказаться не защищён.")
            verify(findChild(gate, "downloadUpdate").visible)
            verify(!findChild(gate, "askIssuer").visible)
            verify(findChild(gate, "updateNotes").visible)
            grab(gate, "gate_blocked")
        }

        function test_blockedWithoutUrlOrNotes_data() {
            return [ { tag: "no notes", notes: undefined }, { tag: "blank notes", notes: "   " } ]
        }
        function test_blockedWithoutUrlOrNotes(data) {
            const checker = fixture.newUpdateChecker(blockingDocument(undefined, data.notes))
            const gate = createTemporaryObject(gateComponent, root, { checker: checker })
            checker.checkNow()
            tryCompare(gate, "screen", "blocked")
            verify(!findChild(gate, "downloadUpdate").visible)
            verify(findChild(gate, "askIssuer").visible)
            compare(findChild(gate, "askIssuer").text, "Обратитесь к тому, кто выдал вам приложение.")
            verify(!findChild(gate, "updateNotes").visible)
            grab(gate, "gate_blocked_plain")
        }

        function test_checkAgain() {
            const checker = fixture.newUpdateChecker(blockingDocument())
            const gate = createTemporaryObject(gateComponent, root, { checker: checker })
            checker.checkNow()
            tryCompare(gate, "screen", "blocked")
            mouseClick(findChild(gate, "checkAgain"))
            wait(50)
            compare(gate.screen, "blocked")
            fixture.setVersionDocument(JSON.stringify({ latest: "2.0.0", blocking: false }))
            mouseClick(findChild(gate, "checkAgain"))
            tryCompare(gate, "screen", "shell")
        }
    }
}
