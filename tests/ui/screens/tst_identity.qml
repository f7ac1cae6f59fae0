import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo

Item {
    id: root
    width: 420
    height: 760

    StackView { id: view; anchors.fill: parent }
    Component { id: pageComponent; IdentityPage {} }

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

        TextEdit { id: paste; visible: false }
    }
}
