import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo
import "../a11y.js" as A11y
import "../keyboard.js" as Keyboard

// The devices card of the settings and the contact screen without a camera, on a machine with
// no sound server (the bench's devices).
Item {
    id: root
    width: 420
    height: 1600

    StackView { id: view; anchors.fill: parent }
    Component { id: settingsComponent; SettingsPage {} }
    Component { id: contactComponent; ContactPage {} }
    Component { id: underneath; Item {} }


    TestCase {
        id: testCase
        name: "DevicesCard"
        when: windowShown

        property var page: null

        function openSettings() {
            view.clear(StackView.Immediate)
            view.push(underneath, {}, StackView.Immediate)
            page = view.push(settingsComponent, {}, StackView.Immediate)
            waitForItemPolished(page)
            waitForRendering(view)
            return findChild(page, "devicesCard")
        }

        function init() {
            tryCompare(view, "busy", false)
            bench.reset()
            root.width = 420
            root.height = 1600
        }

        function cleanup() {
            view.clear(StackView.Immediate)
            bench.reset()
        }

        function grab(name) {
            waitForRendering(view)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/" + name + ".png")
        }

        function test_listsStartFromTheSystemDefault() {
            const card = openSettings()
            verify(card.visible)
            for (const name of ["microphoneChooser", "speakerChooser", "cameraChooser"]) {
                const chooser = findChild(card, name)
                compare(chooser.displayText, "Как в системе", name)
                compare(chooser.currentIndex, 0, name)
            }
            verify(!findChild(card, "noCameraNote").visible)
            verify(findChild(card, "previewButton").visible)
            compare(A11y.unnamed(page, bench), [])
        }

        // The test tone stands in for a microphone: the meter moves while it listens, and
        // rests when it stops.
        function test_levelMeter() {
            const card = openSettings()
            const listen = findChild(card, "listenButton")
            const bar = findChild(card, "levelBar")
            compare(listen.text, "Проверить")
            mouseClick(listen)
            compare(listen.text, "Остановить")
            compare(bench.accessibleName(listen), "Остановить проверку микрофона")
            tryVerify(() => bar.width > 0.3 * bar.parent.width, 5000)
            verify(!findChild(card, "checkProblem").visible)
            grab("devices-level")
            mouseClick(listen)
            compare(listen.text, "Проверить")
            compare(bar.width, 0)
        }

        function test_speakerTest() {
            const card = openSettings()
            const button = findChild(card, "speakerTestButton")
            compare(button.text, "Проверить звук")
            mouseClick(button)
            compare(button.text, "Звучит…")
            tryCompare(button, "text", "Проверить звук", 10000)
        }

        // The test picture stands in for a camera: the preview shows it, and goes with the card.
        function test_cameraPreview() {
            const card = openSettings()
            const button = findChild(card, "previewButton")
            mouseClick(button)
            const preview = findChild(card, "cameraPreview")
            verify(preview.visible)
            tryVerify(() => preview.showingVideo, 5000)
            compare(button.text, "Скрыть камеру")
            grab("devices-preview")
            mouseClick(button)
            verify(!preview.visible)
            compare(button.text, "Показать камеру")
        }

        function test_anAbsentChoiceIsNoted() {
            bench.chooseAbsentMicrophone("Гарнитура")
            const card = openSettings()
            const note = findChild(card, "microphoneNote")
            verify(note.visible)
            compare(note.text, "Микрофон «Гарнитура» не подключён — пока используется системный микрофон")
            compare(findChild(card, "microphoneChooser").currentIndex, 0)
        }

        function test_withoutACamera() {
            bench.setCameraless(true)
            const card = openSettings()
            verify(findChild(card, "noCameraNote").visible)
            verify(!findChild(card, "cameraChooser").visible)
            verify(!findChild(card, "previewButton").visible)
            compare(A11y.unnamed(page, bench), [])
        }

        // The contact screen offers the video call as a voice call, and says so.
        function test_videoCallWithoutACameraIsAVoiceCall_data() {
            return [
                { tag: "camera", cameraless: false, video: true },
                { tag: "no camera", cameraless: true, video: false },
            ]
        }

        function test_videoCallWithoutACameraIsAVoiceCall(data) {
            bench.setCameraless(data.cameraless)
            const person = bench.newPerson("Жанна")
            const address = bench.addContact(person, "Жанна", "", "")
            view.clear(StackView.Immediate)
            view.push(underneath, {}, StackView.Immediate)
            page = view.push(contactComponent, { address: address }, StackView.Immediate)
            let placed = null
            page.finished.connect(value => placed = value)
            waitForItemPolished(page)
            waitForRendering(view)
            const note = findChild(page, "noCameraNote")
            compare(note.visible, data.cameraless)
            if (data.cameraless) {
                compare(note.text, "Камера не найдена — видеозвонок пройдёт как голосовой.")
                compare(bench.accessibleName(findChild(page, "videoCallButton")), "Видеозвонок без камеры, только голос")
                grab("contact-no-camera")
            }
            // Each row clicks elsewhere on the button: two clicks on one spot would make a double click.
            const button = findChild(page, "videoCallButton")
            mouseClick(button, button.width * (data.cameraless ? 0.3 : 0.7), button.height / 2)
            // The screen goes with the kind of call it placed.
            tryVerify(() => placed !== null)
            compare(placed.video, data.video)
        }

        // Tab walks the settings with the devices card, narrow and wide, and stops only where
        // the eye sees the focus (the screen scrolls to each stop).
        function test_keyboardWalk_data() {
            return [{ tag: "420", width: 420, height: 760 }, { tag: "1600", width: 1600, height: 1000 }]
        }
        function test_keyboardWalk(data) {
            root.width = data.width
            root.height = data.height
            openSettings()
            page.forceActiveFocus()
            const seen = Keyboard.walk(testCase, root.Window.window,
                                       item => Keyboard.within(item, page) ? "" : String(item),
                                       item => (item.objectName || String(item)) + " «" + bench.accessibleName(item) + "»", 60)
            verify(seen.some(item => item.objectName === "microphoneChooser"))
        }

        // The settings screen with the card, narrow and wide.
        function test_grabs_data() {
            return [
                { tag: "360", width: 360, height: 640 },
                { tag: "1600", width: 1600, height: 1000 },
            ]
        }

        function test_grabs(data) {
            root.width = data.width
            root.height = data.height
            const card = openSettings()
            // The card inside the window's width.
            const box = card.mapToItem(root, 0, 0, card.width, card.height)
            verify(box.x >= 0 && box.x + box.width <= root.width)
            for (const name of ["listenButton", "speakerTestButton", "previewButton", "microphoneChooser"]) {
                const item = findChild(card, name)
                const at = item.mapToItem(card, 0, 0, item.width, item.height)
                verify(at.x >= 0 && at.x + at.width <= card.width + 0.5, name)
            }
            // Scrolled to the card.
            let scroller = card.parent
            while (scroller && scroller.contentY === undefined)
                scroller = scroller.parent
            scroller.contentY = Math.min(Math.max(0, card.y - 16), Math.max(0, scroller.contentHeight - scroller.height))
            grab("settings-devices-" + data.tag)
        }
    }
}
