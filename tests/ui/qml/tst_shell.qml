import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo
import "../a11y.js" as A11y
import "../keyboard.js" as Keyboard

// The shell: home or call screen at the bottom of the stack, screens pushed by name, the snack bar.
Item {
    id: root
    width: 400
    height: 760

    Component {
        id: shellComponent
        Shell { anchors.fill: parent }
    }
    // Answers as the notification and the tray do: on the controller, not through the shell.
    CallPresenter { id: elsewhere; controller: fixture.controller; contacts: fixture.contacts }
    Component {
        id: firstStartShell
        Shell { anchors.fill: parent; askName: true }
    }

    TestCase {
        id: testCase
        name: "Shell"
        when: windowShown

        property var shell

        function init() {
            fixture.reset()
            shell = createTemporaryObject(shellComponent, root)
            waitForRendering(shell)
        }

        // A name changed in Settings goes with the next call, without a restart.
        function test_nameFromSettingsGoesWithTheNextCall() {
            compare(fixture.offeredName(), "Я")
            verify(AppShell.open("SettingsPage", {}))
            tryCompare(shell.stack, "busy", false)
            const settings = shell.stack.currentItem
            settings.nameField.text = "Мария"
            mouseClick(findChild(settings, "saveButton"))
            tryVerify(() => shell.stack.depth === 0)
            compare(fixture.displayName(), "Мария")
            compare(fixture.offeredName(), "Мария")
        }

        // A screen that places calls, opened, readies the call engine (AppShell.callExpected);
        // one that does not, does not.
        function test_screensThatPlaceCallsAreASign_data() {
            return [
                { tag: "contact", screen: "ContactPage", expected: true },
                { tag: "call log", screen: "CallLogPage", expected: true },
                { tag: "settings", screen: "SettingsPage", expected: false },
            ]
        }
        function test_screensThatPlaceCallsAreASign(data) {
            const address = fixture.addContact("Вера")
            mouseMove(root, 5, 5)
            callSigns.clear()
            verify(AppShell.open(data.screen, data.screen === "ContactPage" ? { address: address } : {}))
            tryCompare(shell.stack, "busy", false)
            compare(callSigns.count > 0, data.expected)
        }
        SignalSpy { id: callSigns; target: AppShell; signalName: "callExpected" }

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

        // The ringing screen comes first: over Settings and over its open dialog, narrow and
        // wide; answered, the call stays in front; once it is over, Settings and the dialog
        // are back as they were.
        function test_ringingCallComesFirst_data() {
            return [
                { tag: "360", width: 360, height: 640, dialog: false },
                { tag: "360 with a dialog", width: 360, height: 640, dialog: true },
                { tag: "1600", width: 1600, height: 1000, dialog: false },
                { tag: "1600 with a dialog", width: 1600, height: 1000, dialog: true },
            ]
        }
        function test_ringingCallComesFirst(data) {
            root.width = data.width
            root.height = data.height
            verify(AppShell.open("SettingsPage", {}))
            tryCompare(shell.stack, "busy", false)
            const settings = shell.stack.currentItem
            if (data.dialog) {
                settings.sendDialog.open()
                tryVerify(() => settings.sendDialog.opened)
            }
            fixture.knowPeer("Борис")
            fixture.peerCalls(false)
            tryVerify(() => fixture.myState() === "ringing")
            const call = findChild(shell, "callPage")
            verify(call !== null)
            tryVerify(() => call.visible && !settings.visible && !settings.sendDialog.visible)
            waitForRendering(shell)
            if (grabDir) {
                let done = false
                root.grabToImage(result => { result.saveToFile(grabDir + "/ringing-over-settings-" + data.tag.replace(/ /g, "-") + ".png"); done = true })
                tryVerify(() => done)
            }
            // The pointer reaches the call's buttons: nothing lies over them.
            mouseClick(findChild(call, "acceptButton"))
            tryVerify(() => fixture.myState() === "connecting")
            fixture.connectEngines()
            tryVerify(() => fixture.myState() === "connected")
            verify(call.visible && !settings.visible)
            mouseClick(findChild(call, "hangUpButton"))
            tryVerify(() => fixture.myState() === "ended")
            keyClick(Qt.Key_Escape)
            tryVerify(() => fixture.myState() === "none")
            // Where the user was.
            compare(shell.stack.depth, 1)
            compare(shell.stack.currentItem, settings)
            tryVerify(() => settings.visible)
            if (data.dialog)
                tryVerify(() => settings.sendDialog.opened)
        }

        // A screen opened while the call shows comes in front of it; closing the screen shows
        // the call again. A call that ends behind a screen leaves nothing to close there.
        function test_openedScreenComesBeforeTheCall() {
            fixture.knowPeer("Борис")
            fixture.callPeer(false)
            tryVerify(() => fixture.myState() === "ringing")
            fixture.peerAccepts()
            fixture.connectEngines()
            tryVerify(() => fixture.myState() === "connected")
            const call = findChild(shell, "callPage")
            verify(AppShell.open("AddContactPage", {}))
            tryCompare(shell.stack, "busy", false)
            tryVerify(() => shell.stack.visible && !call.visible)
            keyClick(Qt.Key_Escape)
            tryCompare(shell.stack, "depth", 0)
            tryVerify(() => call.visible)
            verify(AppShell.open("AddContactPage", {}))
            tryCompare(shell.stack, "busy", false)
            shell.calls.hangUp()
            tryVerify(() => fixture.myState() === "none")
            compare(shell.stack.depth, 1)
            verify(shell.stack.currentItem.visible)
        }

        // A call answered away from its screen (the notification's "Ответить", the tray) while
        // a screen opened during the ring covers it: the call comes in front. While covered,
        // the ring is notified even with the window in front.
        function test_answeredElsewhereShowsTheCall_data() {
            return [{ tag: "narrow", width: 400 }, { tag: "wide", width: 1600 }]
        }
        function test_answeredElsewhereShowsTheCall(data) {
            root.width = data.width
            fixture.knowPeer("Борис")
            fixture.peerCalls(false)
            tryVerify(() => fixture.myState() === "ringing")
            const call = findChild(shell, "callPage")
            verify(AppShell.open("SettingsPage", {}))
            tryCompare(shell.stack, "busy", false)
            tryVerify(() => !call.visible && shell.stack.currentItem.visible)
            const notifier = findChild(shell, "callNotifier")
            verify(notifier.covered)
            elsewhere.accept()
            tryVerify(() => fixture.myState() === "connecting")
            tryVerify(() => call.visible && !shell.stack.visible)
            verify(!notifier.covered)
        }

        // Return presses what has the keyboard: the add button, a tab.
        function test_returnPressesTheFocusedControl() {
            tabTo("addContact")
            keyClick(Qt.Key_Return)
            tryCompare(shell.stack, "depth", 1)
            tryCompare(shell.stack, "busy", false)
            const add = shell.stack.currentItem
            compare(add.tabs.currentIndex, 0)
            tabTo("linkTab")
            keyClick(Qt.Key_Return)
            compare(add.tabs.currentIndex, 1)
            tabTo("phoneTab")
            keyClick(Qt.Key_Enter)
            compare(add.tabs.currentIndex, 0)
        }

        // After a row's call button had the keyboard, Ctrl+F and Tab come back to the row
        // itself: Return opens the contact, it calls nobody.
        function test_tabFromTheFilterLandsOnTheRow() {
            const vera = fixture.addContact("Вера")
            waitForRendering(shell)
            keyClick(Qt.Key_F, Qt.ControlModifier)
            keyClick(Qt.Key_Tab)
            compare(focused().objectName, "contactRow")
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_Right)
            compare(focused().objectName, "videoCall")
            keyClick(Qt.Key_F, Qt.ControlModifier)
            compare(focused().objectName, "filterField")
            keyClick(Qt.Key_Tab)
            compare(focused().objectName, "contactRow")
            keyClick(Qt.Key_Return)
            tryCompare(shell.stack, "depth", 1)
            compare(shell.stack.currentItem.address, vera)
            compare(fixture.myState(), "none")
        }

        // Wide: the ended call's summary closes with Escape and never covers what is opened
        // from the list.
        function test_endedCallGivesWayWhenWide_data() {
            return [{ tag: "Escape", open: "" }, { tag: "contact", open: "ContactPage" },
                    { tag: "call log", open: "CallLogPage" }, { tag: "settings", open: "SettingsPage" }]
        }
        function test_endedCallGivesWayWhenWide(data) {
            root.width = 1600
            root.height = 1000
            const vera = fixture.addContact("Вера")
            fixture.knowPeer("Борис")
            fixture.callPeer(false)
            tryVerify(() => fixture.myState() === "ringing")
            fixture.peerAccepts()
            fixture.connectEngines()
            tryVerify(() => fixture.myState() === "connected")
            keyClick(Qt.Key_D, Qt.ControlModifier)
            tryVerify(() => fixture.myState() === "ended")
            if (data.open === "") {
                keyClick(Qt.Key_Escape)
                tryVerify(() => fixture.myState() === "none")
                return
            }
            verify(AppShell.open(data.open, data.open === "ContactPage" ? { address: vera } : {}))
            tryCompare(shell.stack, "busy", false)
            tryVerify(() => fixture.myState() === "none")
            verify(shell.stack.currentItem.visible)
            tryVerify(() => findChild(shell, "callPage") === null)
        }

        function cleanup() {
            root.width = 400
            root.height = 760
        }

        function sceneBox(item) { return item.mapToItem(shell, 0, 0, item.width, item.height) }

        // Wide: the list stays on the left, the opened screen shows on the right and the next
        // one opened from home takes its place; the call takes the right-hand side.
        function test_listAndDetailWhenWide() {
            root.width = 1024
            const vera = fixture.addContact("Вера")
            waitForRendering(shell)
            verify(findChild(shell, "emptyDetail").visible)
            verify(AppShell.open("SettingsPage", {}))
            tryCompare(shell.stack, "busy", false)
            verify(AppShell.open("ContactPage", { address: vera }))
            tryCompare(shell.stack, "busy", false)
            compare(shell.stack.depth, 1)
            compare(shell.stack.currentItem.address, vera)
            const home = findChild(shell, "homePage")
            verify(home !== null && home.visible)
            compare(sceneBox(home).width, shell.shownPaneWidth)
            verify(sceneBox(shell.stack.currentItem).x >= shell.shownPaneWidth)
            compare(home.selectedAddress, vera)
            fixture.knowPeer("Борис")
            fixture.callPeer(false)
            tryVerify(() => findChild(shell, "callPage") !== null)
            const call = findChild(shell, "callPage")
            compare(sceneBox(call).x, shell.detailX)
            verify(findChild(shell, "homePage").visible)
            shell.stack.currentItem.close()
            tryCompare(shell.stack, "depth", 0)
        }

        // Wide: a video call may take the whole window and give the list back.
        function test_videoCallFillsTheWindowOnRequest() {
            root.width = 1024
            fixture.knowPeer("Борис")
            fixture.callPeer(true)
            tryVerify(() => fixture.myState() === "ringing")
            fixture.peerAccepts()
            fixture.connectEngines()
            tryVerify(() => fixture.myState() === "connected")
            const call = findChild(shell, "callPage")
            const button = findChild(call, "fillWindowButton")
            tryVerify(() => button.visible)
            compare(sceneBox(call).x, shell.detailX)
            mouseClick(button)
            tryCompare(shell, "callFullWindow", true)
            compare(sceneBox(call).x, 0)
            compare(sceneBox(call).width, 1024)
            mouseClick(button)
            tryCompare(shell, "callFullWindow", false)
            compare(sceneBox(call).x, shell.detailX)
        }

        // Narrow: one column, the opened screen covering home.
        function test_oneColumnWhenNarrow() {
            root.width = 400
            verify(!shell.wide)
            verify(AppShell.open("SettingsPage", {}))
            tryCompare(shell.stack, "busy", false)
            compare(sceneBox(shell.stack.currentItem).x, 0)
            compare(sceneBox(shell.stack.currentItem).width, 400)
            verify(AppShell.open("CallLogPage", {}))
            tryCompare(shell.stack, "depth", 2)
        }

        // Each main screen and a call in every window size people use: no binding loop, no
        // warning; with TARVELO_GRAB_DIR the pictures are kept ("layout-SCREEN-WxH.png").
        function test_layouts_data() {
            const rows = []
            for (const size of [[360, 640], [420, 760], [1024, 700], [1600, 1000]])
                for (const screen of ["home", "contact", "callLog", "settings", "audioCall", "videoCall", "callQuality"])
                    rows.push({ tag: screen + "-" + size[0] + "x" + size[1], screen: screen, width: size[0], height: size[1] })
            return rows
        }
        function test_layouts(data) {
            failOnWarning(/./)
            root.width = data.width
            root.height = data.height
            const vera = fixture.addContact("Вера", true, false, "+79131234567")
            fixture.addContact("Антон Павлович", false, false)
            fixture.addContact("Юрий", false, true)
            fixture.record("missed", true, false, "Вера", vera, 0)
            fixture.record("answered", false, true, "Юрий", "", 1, 95)
            fixture.setConnection("online", 42000, true)
            fixture.setPhone("+79130000000")
            if (data.screen === "contact")
                AppShell.open("ContactPage", { address: vera })
            else if (data.screen === "callLog")
                AppShell.open("CallLogPage", {})
            else if (data.screen === "settings")
                AppShell.open("SettingsPage", {})
            else if (data.screen !== "home") {
                if (shell.wide)
                    AppShell.open("ContactPage", { address: vera })
                fixture.knowPeer("Борис")
                fixture.callPeer(data.screen === "videoCall")
                tryVerify(() => fixture.myState() === "ringing")
                // The quality indicator with a level, and for "callQuality" its details open.
                fixture.scriptQuality(findChild(shell, "callQuality"), 1, 3, 120)
                fixture.peerAccepts()
                fixture.connectEngines()
                tryVerify(() => fixture.myState() === "connected")
                const quality = findChild(shell, "callQuality")
                tryVerify(() => quality.sendKbpsHistory.length >= 8)
                if (data.screen === "callQuality")
                    mouseClick(findChild(shell, "qualityIndicator"))
            }
            tryCompare(shell.stack, "busy", false)
            waitForRendering(shell)
            // Every control on the way has a name a screen reader can say.
            compare(A11y.unnamed(shell, fixture), [])
            if (grabDir) {
                let done = false
                root.grabToImage(result => {
                    result.saveToFile(grabDir + "/layout-" + data.tag + ".png")
                    done = true
                })
                tryVerify(() => done)
            }
            root.height = 760
        }

        function focused() { return root.Window.window.activeFocusItem }
        // Presses Tab until the keyboard is on the item named so; fails if it never gets there.
        function tabTo(name) {
            for (let i = 0; i < 60; ++i) {
                const item = focused()
                if (item && item.objectName === name && item.visible)
                    return item
                keyClick(Qt.Key_Tab)
            }
            fail("Tab never reaches " + name)
        }

        // By keyboard alone: add a contact from a link, call it, mute, hang up, open the call
        // log, go back.
        function test_keyboardOnly() {
            verify(focused() !== null)
            keyClick(Qt.Key_N, Qt.ControlModifier)
            tryCompare(shell.stack, "depth", 1)
            tryCompare(shell.stack, "busy", false)
            const add = shell.stack.currentItem
            tabTo("linkTab")
            keyClick(Qt.Key_Space)
            compare(add.tabs.currentIndex, 1)
            tabTo("linkField")
            for (const c of fixture.peerInvite("Boris"))
                keyClick(c)
            verify(add.model.hasInvite)
            compare(add.nameField.text, "Boris")
            tabTo("saveButton")
            keyClick(Qt.Key_Return)
            tryCompare(shell.stack, "depth", 0)
            tryVerify(() => findChild(shell, "homePage").contacts.total === 1)

            // The row is one Tab stop; its call buttons are to the right of it.
            tabTo("contactRow")
            keyClick(Qt.Key_Right)
            compare(focused().objectName, "voiceCall")
            if (grabDir) {
                let done = false
                root.grabToImage(result => { result.saveToFile(grabDir + "/keyboard-focus.png"); done = true })
                tryVerify(() => done)
            }
            keyClick(Qt.Key_Return)
            tryVerify(() => fixture.myState() === "ringing")
            fixture.peerAccepts()
            fixture.connectEngines()
            tryVerify(() => fixture.myState() === "connected")
            verify(shell.calls.call.microphoneOn)
            keyClick(Qt.Key_M)
            tryVerify(() => !shell.calls.call.microphoneOn)
            keyClick(Qt.Key_D, Qt.ControlModifier)
            tryVerify(() => fixture.myState() === "ended")
            keyClick(Qt.Key_Escape)
            tryVerify(() => fixture.myState() === "none")

            tryVerify(() => findChild(shell, "homePage") !== null)
            tabTo("callLogButton")
            keyClick(Qt.Key_Return)
            tryCompare(shell.stack, "depth", 1)
            tryCompare(shell.stack, "busy", false)
            compare(shell.stack.currentItem.objectName, "callLogPage")
            keyClick(Qt.Key_Left, Qt.AltModifier)
            tryCompare(shell.stack, "depth", 0)
        }

        // Tab walks every screen, narrow and wide, and never lands on something the eye cannot
        // see (hidden, covered by another screen, scrolled away, outside the window) or on a
        // control that shows no focus ring (text fields show theirs with the caret).
        function test_keyboardWalk_data() {
            const rows = []
            for (const size of [[420, 760], [1600, 1000]])
                for (const screen of ["home", "ContactPage", "CallLogPage", "SettingsPage", "AddContactPage", "IdentityPage"])
                    rows.push({ tag: screen + "-" + size[0], screen: screen, width: size[0], height: size[1] })
            return rows
        }
        function describe(item) {
            return (item.objectName || "") + " " + item + " «" + fixture.accessibleName(item) + "»"
        }
        // Under an opened screen in one column, or under the call's side.
        function coveringScreen(item) {
            if (shell.stack.depth > 0 && !Keyboard.within(item, shell.stack.currentItem)
                    && (!shell.wide || !Keyboard.within(item, findChild(shell, "homeArea"))))
                return describe(shell.stack.currentItem)
            return ""
        }
        function test_keyboardWalk(data) {
            root.width = data.width
            root.height = data.height
            const vera = fixture.addContact("Вера", true, false, "+79131234567")
            fixture.addContact("Антон Павлович", false, false)
            fixture.addContact("Юрий", false, true)
            fixture.record("missed", true, false, "Вера", vera, 0)
            fixture.record("answered", false, true, "Юрий", "", 1, 95)
            fixture.setConnection("online", 42000, true)
            fixture.setPhone("+79130000000")
            if (data.screen !== "home") {
                verify(AppShell.open(data.screen, data.screen === "ContactPage" ? { address: vera } : {}))
                tryCompare(shell.stack, "busy", false)
            }
            waitForRendering(shell)
            const seen = Keyboard.walk(testCase, root.Window.window, coveringScreen, describe, 60)
            verify(seen.length >= 2)
        }

        // "Сверить по QR-коду" in a row's menu opens the contact with its scanner on top.
        function test_menuVerifiesByScanning() {
            const vera = fixture.addContact("Вера")
            waitForRendering(shell)
            const row = findChild(shell, "contactRow")
            mouseClick(row, row.width / 3, row.height / 2, Qt.RightButton)
            const menu = findChild(shell, "contactMenu")
            tryVerify(() => menu.opened)
            mouseClick(findChild(menu, "menuVerify"))
            tryCompare(shell.stack, "depth", 2)
            tryCompare(shell.stack, "busy", false)
            compare(shell.stack.get(0).address, vera)
            verify(findChild(shell.stack.currentItem, "aim") !== null)
        }

        // The first start asks the name before home, over home and out of the keyboard's way;
        // answered or skipped, it is not asked again, and a profile that has its settings is
        // never asked.
        function test_firstStartAsksTheName_data() {
            return [{ tag: "name", skip: false }, { tag: "skipped", skip: true }]
        }
        function test_firstStartAsksTheName(data) {
            shell.destroy()
            fixture.forgetSettings()
            const first = createTemporaryObject(firstStartShell, root)
            const welcome = findChild(first, "welcomePage")
            tryVerify(() => welcome !== null && welcome.visible)
            verify(!findChild(first, "homeArea").visible)
            const field = findChild(welcome, "welcomeName")
            tryVerify(() => field.activeFocus)
            if (grabDir) {
                let done = false
                root.grabToImage(result => { result.saveToFile(grabDir + "/first-start.png"); done = true })
                tryVerify(() => done)
            }
            if (data.skip) {
                tabTo("welcomeSkip")
                keyClick(Qt.Key_Return)
            } else {
                for (const c of "Lena")
                    keyClick(c)
                keyClick(Qt.Key_Return)
            }
            tryVerify(() => findChild(first, "welcomePage") === null)
            compare(fixture.displayName(), data.skip ? "" : "Lena")
            // The next call carries it, without a restart.
            compare(fixture.offeredName(), data.skip ? "" : "Lena")
            verify(fixture.settingsStored())
            tryVerify(() => findChild(first, "homePage").activeFocus)
            first.destroy()
            const again = createTemporaryObject(firstStartShell, root)
            waitForRendering(again)
            verify(findChild(again, "welcomePage") === null)
        }

        // Escape closes a dialog before it leaves a screen.
        function test_escapeClosesTheDialogFirst() {
            verify(AppShell.open("CallLogPage", {}))
            tryCompare(shell.stack, "busy", false)
            fixture.record("missed", true, false, "Вера", "", 0)
            const page = shell.stack.currentItem
            mouseClick(findChild(page, "clearLog"))
            const dialog = findChild(page, "clearDialog")
            tryVerify(() => dialog.opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible)
            compare(shell.stack.depth, 1)
            keyClick(Qt.Key_Escape)
            tryCompare(shell.stack, "depth", 0)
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
