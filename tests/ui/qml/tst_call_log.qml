import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo

// The call log screen over a real call log and contact book.
Item {
    id: root
    width: 400
    height: 760

    Component {
        id: pageComponent
        CallLogPage { anchors.fill: parent }
    }

    TestCase {
        name: "CallLogPage"
        when: windowShown

        property var page

        function init() { fixture.reset() }

        function open() {
            page = createTemporaryObject(pageComponent, root)
            waitForRendering(page)
        }
        function item(name) { return findChild(page, name) }

        function grab(fileName) {
            if (!grabDir)
                return
            waitForRendering(page)
            let done = false
            root.Window.window.contentItem.grabToImage(result => { result.saveToFile(grabDir + "/" + fileName + ".png"); done = true })
            tryVerify(() => done)
        }

        function rows() {
            const list = item("logList")
            const found = []
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const row = list.contentItem.children[i]
                if (row.subtitle !== undefined)
                    found.push(row)
            }
            return found.sort((a, b) => a.y - b.y)
        }

        function test_emptyLog() {
            open()
            verify(item("emptyLog").visible)
            verify(!item("clearLog").visible)
            grab("call_log_empty")
        }

        function test_rows() {
            const vera = fixture.addContact("Вера")
            fixture.record("answered", false, false, "Вера", vera, 3, 187)
            fixture.record("declined", false, false, "Юрий", fixture.addContact("Юрий"), 1)
            fixture.record("declined", true, true, "", "", 0)
            fixture.record("missed", true, true, "Вера", vera, 0)
            open()
            const list = rows()
            compare(list.length, 4)
            // The missed call: error colour, "Пропущенный", a video call-back button.
            compare(list[0].title, "Вера")
            compare(findChild(list[0], "logTitle").color, Theme.error)
            verify(list[0].subtitle.endsWith("  ·  Пропущенный"))
            verify(findChild(list[0], "callBack").visible)
            compare(findChild(list[0], "callBack").tip, "Видеозвонок")
            compare(list[1].title, "Неизвестный номер")
            verify(list[1].subtitle.endsWith("Вы отклонили"))
            verify(!findChild(list[1], "callBack").visible)
            verify(list[2].subtitle.startsWith("Вчера "))
            verify(list[2].subtitle.endsWith("Отклонён"))
            compare(findChild(list[2], "logTitle").color, Theme.onSurface)
            verify(list[3].subtitle.endsWith("  ·  3 мин 07 с"))
            compare(findChild(list[3], "callBack").tip, "Позвонить")
            verify(item("clearLog").visible)
            grab("call_log_rows")
        }

        function test_openingMarksMissedSeen() {
            fixture.record("missed", true, false, "Вера", "", 0)
            fixture.record("missed", true, false, "Вера", "", 0)
            compare(fixture.log.unseenMissed, 2)
            open()
            tryCompare(fixture.log, "unseenMissed", 0)
        }

        function test_clearAsksFirst() {
            fixture.record("missed", true, false, "Вера", "", 0)
            open()
            const dialog = item("clearDialog")
            mouseClick(item("clearLog"))
            tryVerify(() => dialog.opened)
            compare(dialog.title, "Очистить журнал?")
            grab("call_log_clear_dialog")
            mouseClick(findChild(dialog, "clearCancel"))
            tryVerify(() => !dialog.visible)
            compare(rows().length, 1)
            mouseClick(item("clearLog"))
            tryVerify(() => dialog.opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible)
            compare(rows().length, 1)
            mouseClick(item("clearLog"))
            tryVerify(() => dialog.opened)
            mouseClick(findChild(dialog, "clearConfirm"))
            tryVerify(() => item("emptyLog").visible)
            verify(!item("clearLog").visible)
        }
    }
}
