import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo

// The shell: home or call screen at the bottom of the stack, screens pushed by name, the snack bar.
Item {
    id: root
    width: 400
    height: 760

    Component {
        id: shellComponent
        Shell { anchors.fill: parent }
    }

    TestCase {
        name: "Shell"
        when: windowShown

        property var shell

        function init() {
            fixture.reset()
            shell = createTemporaryObject(shellComponent, root)
            waitForRendering(shell)
        }

        function test_callReplacesHomeAndBack() {
            verify(findChild(shell, "homePage") !== null)
            compare(AppShell.stack, shell.stack)
            fixture.knowPeer("Борис")
            fixture.peerCalls(false)
            tryVerify(() => findChild(shell, "callPage") !== null)
            verify(findChild(shell, "homePage") === null)
            tryVerify(() => fixture.myState() === "ringing")
            mouseClick(findChild(shell, "declineButton"))
            tryVerify(() => fixture.myState() === "ended")
            mouseClick(findChild(shell, "closeCall"))
            tryVerify(() => findChild(shell, "homePage") !== null)
        }

        function test_pushedScreenStaysOnTop() {
            verify(AppShell.open("CallLogPage", {}))
            tryCompare(shell.stack, "depth", 2)
            fixture.knowPeer("Борис")
            fixture.peerCalls(false)
            tryVerify(() => fixture.myState() === "ringing")
            compare(shell.stack.depth, 2)
            verify(shell.stack.currentItem.objectName === "callLogPage")
            shell.stack.pop()
            tryVerify(() => findChild(shell, "callPage") !== null)
        }

        function test_snackBarReplacesShownOne() {
            const bar = findChild(shell, "snackBar")
            fixture.showMessage("Первое")
            verify(bar.visible)
            fixture.showMessage("Номер +7 913 123-45-67 подтверждён")
            compare(findChild(shell, "snackBarText").text, "Номер +7 913 123-45-67 подтверждён")
            compare(fixture.shellMessage(), "Номер +7 913 123-45-67 подтверждён")
        }

        function test_snackBarDoesNotCoverTheAddButton() {
            const bar = findChild(shell, "snackBar")
            const add = findChild(shell, "addContact")
            const bottomOf = item => item.mapToItem(shell, 0, item.height).y
            verify(bottomOf(add) > shell.height - 32)
            fixture.showMessage("Ссылка скопирована")
            verify(bar.visible)
            // The button moves up above the message while it is shown.
            tryVerify(() => bottomOf(add) <= bar.mapToItem(shell, 0, 0).y)
        }
    }
}
