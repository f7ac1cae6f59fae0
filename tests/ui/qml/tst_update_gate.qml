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

    TestCase {
        name: "UpdateGate"
        when: windowShown

        function init() { fixture.reset() }

        function screenOf(gate) {
            const shown = findChild(gate, "gateContent").item
            return shown ? shown.objectName : ""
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
