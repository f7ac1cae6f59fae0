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
    Component { id: pageComponent; IdentityPage {} }
    Component { id: bareFingerprint; FingerprintText {} }

    TestCase {
        name: "IdentityPage"
        when: windowShown

        property var page: null

        function init() {
            bench.reset()
            view.clear()
            page = view.push(pageComponent, {}, StackView.Immediate)
            waitForItemPolished(page)
            waitForRendering(view)
        }

        function readCode() {
            waitForRendering(view)
            return bench.codesIn(page.qrCode)
        }

        // Every control a screen reader meets has a name and a role.
        function test_everyControlHasAName() {
            compare(A11y.unnamed(page, bench), [])
        }

        // The card in every window size people use, read back from the screen; with
        // TARVELO_GRAB_DIR the pictures are kept ("layout-identity-WxH.png").
        function test_layouts_data() {
            return [[360, 640], [420, 760], [1024, 700], [1600, 1000]].map(size => ({ tag: size[0] + "x" + size[1], width: size[0], height: size[1] }))
        }
        function test_layouts(data) {
            root.width = data.width
            root.height = data.height
            waitForRendering(view)
            compare(readCode()[0], page.model.inviteUri)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/layout-identity-" + data.tag + ".png")
            root.width = 420
            root.height = 760
        }

        function test_theDrawnCodeIsTheInvite() {
            compare(page.title, "Моя карточка")
            const read = readCode()
            compare(read.length, 1)
            compare(read[0], page.model.inviteUri)
            verify(read[0].startsWith("tarvelo://add?s=" + bench.myAddress + "&b="))
            compare(findChild(page, "fingerprint").text, bench.myFingerprint)
            waitForRendering(view)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/identity.png")
        }

        function test_aNewNameChangesTheCodeAndLinkButNotTheFingerprint() {
            const before = readCode()[0]
            bench.setDisplayName("Мария Иванова")
            const after = readCode()[0]
            verify(after !== before)
            verify(after.indexOf("n=%D0%9C%D0%B0%D1%80%D0%B8%D1%8F+%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2%D0%B0") > 0)
            compare(findChild(page, "fingerprint").text, bench.myFingerprint)
            mouseClick(findChild(page, "copyButton"))
            compare(Notices.last, "Ссылка скопирована")
            paste.text = ""
            paste.paste()
            compare(paste.text, after)
        }

        // A long name makes a large code: its modules stay whole pixels as large as the column
        // allows, and it still reads.
        function test_codeUsesTheBoxWithWholeModules_data() {
            return [
                { tag: "360", width: 360 },
                { tag: "420", width: 420 },
                { tag: "1600", width: 1600 },
            ]
        }
        function test_codeUsesTheBoxWithWholeModules(data) {
            root.width = data.width
            bench.setDisplayName("Анна-Мария Константинопольская-Щедрина")
            waitForRendering(view)
            const card = findChild(page, "codeCard")
            const modules = page.qrCode.moduleCount
            const room = Math.min(root.width - 48, 400)
            compare(card.moduleSize, Math.floor(room / modules))
            verify(card.moduleSize >= 3)
            compare(page.qrCode.width, card.moduleSize * modules)
            verify(room - page.qrCode.width < modules)
            compare(readCode()[0], page.model.inviteUri)
            compare(findChild(page, "ownName").text, "Анна-Мария Константинопольская-Щедрина")
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/identity-long-name-" + data.tag + ".png")
            root.width = 420
        }

        // Eight groups that do not fit on one line wrap four and four.
        function test_fingerprintWrapsIntoEvenLines_data() {
            return [
                { tag: "360", width: 360, lines: 2 },
                { tag: "420", width: 420, lines: 2 },
                { tag: "1024", width: 1024, lines: 1 },
            ]
        }
        // A fingerprint without text (a dialog's, before it has one) settles: its padding does
        // not widen it turn after turn.
        function test_anEmptyFingerprintSettles() {
            const print = createTemporaryObject(bareFingerprint, root)
            wait(100)
            compare(print.rightPadding, 0)
            const width = print.width
            wait(100)
            compare(print.width, width)
        }

        function test_fingerprintWrapsIntoEvenLines(data) {
            root.width = data.width
            waitForRendering(view)
            const print = findChild(page, "fingerprint")
            compare(print.groupCount, 8)
            compare(print.lineCount, data.lines)
            compare(print.groupsPerLine, 8 / data.lines)
            // The second line starts at the fifth group ("XXXX " is five characters).
            if (data.lines === 2)
                compare(print.positionAt(1, print.topPadding + print.contentHeight * 0.75), 4 * 5)
            root.width = 420
        }

        TextEdit { id: paste; visible: false }
    }
}
