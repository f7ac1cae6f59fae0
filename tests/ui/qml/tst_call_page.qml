import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo
import "../keyboard.js" as Keyboard

// The call screen over the real call controller, with a fake engine and an in-process network.
Item {
    id: root
    width: 400
    height: 760

    Component {
        id: pageComponent
        Item {
            anchors.fill: parent
            property alias presenter: presenter
            property alias page: page
            CallPresenter { id: presenter; controller: fixture.controller; contacts: fixture.contacts }
            ContactListModel { id: contacts; contacts: fixture.contacts }
            CallPage { id: page; anchors.fill: parent; calls: presenter; contacts: contacts }
        }
    }

    TestCase {
        name: "CallPage"
        when: windowShown

        property var holder

        function init() {
            fixture.reset()
            holder = createTemporaryObject(pageComponent, root)
        }

        function item(name) { return findChild(holder.page, name) }
        function shown(name) { const it = item(name); return it !== null && it.visible }
        // How many visible texts on the page read `text`.
        function shownTexts(text, from) {
            const node = from || holder.page
            let count = node.visible && node.text === text ? 1 : 0
            for (let i = 0; node.visible && i < node.children.length; ++i)
                count += shownTexts(text, node.children[i])
            return count
        }

        // The call screen is drawn on the theme's surface, like the rest of the application.
        function test_themeSurface() {
            fixture.knowPeer("Борис")
            fixture.callPeer(false)
            tryVerify(() => fixture.myState() === "ringing")
            verify(Qt.colorEqual(holder.page.color, Theme.pageBackground))
            verify(!Qt.colorEqual(holder.page.color, "black"))
            compare(item("peerName").color, Theme.onSurface)
        }

        function grab(fileName) {
            if (!grabDir)
                return
            waitForRendering(holder)
            let done = false
            root.Window.window.contentItem.grabToImage(result => { result.saveToFile(grabDir + "/" + fileName + ".png"); done = true })
            tryVerify(() => done)
        }

        function ringMe(video) {
            fixture.knowPeer("Борис")
            fixture.peerCalls(video)
            tryVerify(() => fixture.myState() === "ringing")
        }

        function connectedCall(video, verified) {
            fixture.knowPeer("Борис", verified)
            fixture.callPeer(video)
            tryVerify(() => fixture.peerState() === "ringing")
            fixture.peerAccepts()
            tryVerify(() => fixture.myState() === "connecting" && fixture.peerState() === "connecting")
            fixture.connectEngines()
            tryVerify(() => fixture.myState() === "connected")
            tryVerify(() => holder.presenter.call.safetyCode !== "")
        }

        function test_incomingRingingOnlyAnswers() {
            fixture.knowPeer("Борис")
            fixture.peerCalls(false)
            tryVerify(() => fixture.myState() === "ringing")
            compare(item("statusLine").text, "Входящий звонок")
            compare(item("peerName").text, "Борис")
            compare(item("avatarInitial").text, "Б")
            verify(!shown("controlRow"))
            verify(!shown("hangUpButton"))
            verify(shown("acceptButton"))
            verify(shown("declineButton"))
            grab("call_incoming")
            compare(item("acceptButtonLabel").text, "Ответить")
            compare(item("declineButtonLabel").text, "Отклонить")
            verify(shown("acceptButtonLabel") && shown("declineButtonLabel"))
            mouseClick(item("declineButton"))
            tryVerify(() => fixture.myState() === "ended")
            compare(shownTexts("Звонок отклонён"), 1)
        }

        function test_outgoingRingingHangUp() {
            fixture.knowPeer("Борис")
            fixture.callPeer(false)
            tryVerify(() => fixture.myState() === "ringing")
            compare(item("statusLine").text, "Вызов…")
            verify(shown("controlRow"))
            verify(shown("hangUpButton"))
            verify(!shown("acceptButton"))
            grab("call_outgoing_ringing")
            mouseClick(item("hangUpButton"))
            tryVerify(() => fixture.myState() === "ended")
            // The end text once, not in the stage and again above "Закрыть".
            compare(item("statusLine").text, "Звонок завершён")
            compare(shownTexts("Звонок завершён"), 1)
            verify(shown("closeCall"))
            verify(!shown("controlRow"))
            grab("call_ended")
            mouseClick(item("closeCall"))
            tryVerify(() => fixture.myState() === "none")
        }

        function test_controlsByKind_data() {
            return [
                { tag: "audio", video: false, controls: ["micControl", "speakerControl"] },
                { tag: "video", video: true, controls: ["micControl", "cameraControl", "switchControl", "speakerControl"] },
            ]
        }
        function test_controlsByKind(data) {
            fixture.knowPeer("Борис")
            fixture.callPeer(data.video)
            tryVerify(() => fixture.myState() === "ringing")
            const all = ["micControl", "cameraControl", "switchControl", "speakerControl"]
            for (const name of all)
                compare(shown(name), data.controls.indexOf(name) >= 0, name)
            // Not connected yet: the avatar, name and status line, not video.
            verify(item("audioStage") !== null)
            verify(item("videoStage") === null)
        }

        function test_microphoneHighlightWhenMuted() {
            connectedCall(false, false)
            const mic = item("micControl")
            verify(!mic.active)
            mouseClick(mic.children[0])
            tryVerify(() => mic.active)
            compare(mic.glyph, "mic_off")
        }

        function test_connectedSafetyCardSwitchesOnConfirm() {
            connectedCall(false, false)
            verify(/^\d\d:\d\d$/.test(item("statusLine").text))
            verify(shown("safetyBadge"))
            compare(item("safetyCode").text, holder.presenter.call.safetyCode)
            verify(shown("codeHint"))
            verify(shown("codeMatches"))
            verify(!shown("codeVerified"))
            grab("call_connected_audio")
            mouseClick(item("codeMatches"))
            tryVerify(() => shown("codeVerified"))
            verify(!shown("codeMatches"))
            verify(fixture.isVerified(fixture.peerAddress))
        }

        function test_shortWindowKeepsTheStageAboveTheControls() {
            root.width = 360
            root.height = 520
            connectedCall(false, false)
            waitForRendering(holder)
            const area = item("audioStageArea")
            const controls = item("controls")
            const areaBottom = area.mapToItem(holder.page, 0, area.height).y
            verify(areaBottom <= controls.mapToItem(holder.page, 0, 0).y,
                   areaBottom + " below " + controls.mapToItem(holder.page, 0, 0).y)
            // The safety card is still there to reach, by scrolling the stage.
            verify(area.clip && area.contentHeight > area.height)
            area.contentY = area.contentHeight - area.height
            waitForRendering(holder)
            const button = item("codeMatches")
            const buttonBottom = button.mapToItem(holder.page, 0, button.height).y
            verify(buttonBottom <= areaBottom, buttonBottom + " below " + areaBottom)
            grab("call_connected_audio_short")
            root.width = 400
            root.height = 760
        }

        // The connected call in every window size people use: the stage holds the avatar,
        // the name and the whole safety card with "Код совпал" above the controls, without
        // scrolling and without the chip of the code over the avatar. The quality details
        // open beside the card where the corner has room, else in the stage under it, whole
        // in sight; either way they cover neither the card, nor the code's chip, nor the
        // controls, and once closed the card is back in sight.
        function test_safetyCardInSight_data() {
            return [{ tag: "360x640", width: 360, height: 640, beside: false },
                    { tag: "420x760", width: 420, height: 760, beside: false },
                    { tag: "1024x700", width: 1024 - 361, height: 700, beside: false },
                    { tag: "1600x1000", width: 1600 - 361, height: 1000, beside: true }]
        }
        function test_safetyCardInSight(data) {
            root.width = data.width
            root.height = data.height
            fixture.scriptQuality(item("callQuality"), 1, 3, 120)
            connectedCall(false, false)
            waitForRendering(holder)
            const page = holder.page
            const box = it => it.mapToItem(page, 0, 0, it.width, it.height)
            const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
            const area = item("audioStageArea")
            const stage = box(area)
            const controls = box(item("controls"))
            verify(stage.y + stage.height <= controls.y + 1)
            const inStage = (name, it) => verify(it.y >= stage.y - 1 && it.y + it.height <= stage.y + stage.height + 1,
                                                 name + " at " + it.y + "–" + (it.y + it.height) + ", the stage shows "
                                                 + stage.y + "–" + (stage.y + stage.height))
            const stageInSight = () => {
                for (const name of ["avatarInitial", "peerName", "safetyCard", "codeMatches"])
                    inStage(name, box(item(name)))
            }
            stageInSight()
            verify(!overlaps(box(item("safetyBadge")), box(item("avatarInitial").parent)))
            // Scrolled as far as it goes, the avatar stays clear of the chip.
            area.contentY = area.contentHeight - area.height
            waitForRendering(holder)
            verify(!overlaps(box(item("safetyBadge")), box(item("avatarInitial").parent)))
            area.contentY = 0
            grab("call_safety_" + data.tag)
            mouseClick(item("qualityIndicator"))
            verify(shown("qualityPanel"))
            waitForRendering(holder)
            // Whole in sight: in the page, and inside the stage when they open in it (the stage
            // scrolls them there once it has laid them out).
            const panel = item("qualityPanel")
            const docked = panel.parent === item("qualityDock")
            const wholeInSight = it => it.x >= 0 && it.y >= 0 && it.x + it.width <= page.width && it.y + it.height <= page.height
                                       && (!docked || (it.y >= stage.y - 1 && it.y + it.height <= stage.y + stage.height + 1))
            tryVerify(() => wholeInSight(box(panel)), 5000, "the quality details are not whole in sight")
            const details = box(panel)
            for (const name of ["safetyCard", "safetyBadge", "controls"])
                verify(!overlaps(details, box(item(name))), "the quality details cover " + name)
            verify(shown("safetyBadgeCode"))
            compare(docked, !data.beside, "the details open in the stage")
            if (data.beside)
                verify(details.x + details.width <= box(item("safetyCard")).x, "the details are not beside the card")
            grab("call_safety_quality_" + data.tag)
            keyClick(Qt.Key_Escape)
            verify(!shown("qualityPanel"))
            waitForRendering(holder)
            stageInSight()
            root.width = 400
            root.height = 760
        }

        function test_connectedWithVerifiedContact() {
            connectedCall(false, true)
            verify(shown("codeVerified"))
            verify(!shown("codeMatches"))
            verify(!shown("codeHint"))
        }

        function test_connectedVideoShowsVideoStage() {
            connectedCall(true, false)
            verify(item("videoStage") !== null)
            tryVerify(() => item("audioStage") === null)
            verify(shown("remoteVideo"))
            const preview = item("localPreview")
            compare(preview.width, 108)
            compare(preview.height, 160)
            verify(preview.mirrored)
            verify(shown("safetyBadge"))
            grab("call_connected_video")
            mouseClick(item("switchControl").children[0])
            tryVerify(() => fixture.myCameraSwitches() === 1)
        }

        // Camera off on either side: the peer's picture gives way to its avatar and "Камера
        // выключена", our preview to the off sign; on again, the pictures come back.
        function test_cameraOffOnEitherSide() {
            connectedCall(true, false)
            verify(!shown("peerCameraOff"))
            verify(!shown("cameraOffPreview"))
            fixture.peerTogglesCamera()
            tryVerify(() => shown("peerCameraOff"))
            verify(item("remoteVideo").paused)
            verify(!item("remoteVideo").showingVideo)
            compare(shownTexts("Камера выключена"), 1)
            compare(shownTexts("Б"), 1)
            grab("call_peer_camera_off")
            fixture.toggleMyCamera()
            tryVerify(() => shown("cameraOffPreview"))
            verify(item("localPreview").paused)
            fixture.peerTogglesCamera()
            fixture.toggleMyCamera()
            tryVerify(() => !shown("peerCameraOff") && !shown("cameraOffPreview"))
            verify(!item("remoteVideo").paused && !item("localPreview").paused)
        }

        // The quality indicator appears once the call is live and says the level in words and
        // in lit bars; pressing it opens the details with both directions plotted; Escape
        // closes them.
        function test_qualityIndicatorAndPanel_data() {
            return [
                { tag: "good", lossIn: 0, lossOut: 0.5, roundTrip: 40, text: "Качество связи: хорошее", lit: 3 },
                { tag: "fair", lossIn: 0, lossOut: 3, roundTrip: 40, text: "Качество связи: среднее", lit: 2 },
                { tag: "poor", lossIn: 12, lossOut: 0, roundTrip: 40, text: "Качество связи: плохое", lit: 1 },
                { tag: "slow", lossIn: 0, lossOut: 0, roundTrip: 700, text: "Качество связи: плохое", lit: 1 },
            ]
        }
        function test_qualityIndicatorAndPanel(data) {
            fixture.scriptQuality(item("callQuality"), data.lossIn, data.lossOut, data.roundTrip)
            fixture.knowPeer("Борис")
            fixture.callPeer(false)
            tryVerify(() => fixture.peerState() === "ringing")
            verify(!shown("qualityIndicator"))
            fixture.peerAccepts()
            tryVerify(() => fixture.myState() === "connecting" && fixture.peerState() === "connecting")
            fixture.connectEngines()
            tryVerify(() => fixture.myState() === "connected")
            const indicator = item("qualityIndicator")
            verify(shown("qualityIndicator"))
            tryCompare(indicator, "level", data.tag === "slow" ? "poor" : data.tag)
            compare(fixture.accessibleName(indicator), data.text)
            compare(indicator.lit, data.lit)
            verify(!shown("qualityPanel"))

            mouseClick(indicator)
            verify(shown("qualityPanel"))
            const quality = item("callQuality")
            tryVerify(() => quality.sendKbpsHistory.length >= 3)
            compare(item("qualitySummary").text, data.text + " · задержка " + data.roundTrip + " мс")
            verify(item("sendLegend").text.startsWith("Отправка: "))
            verify(item("receiveLegend").text.startsWith("Приём: "))
            compare(item("bitratePlot").first.length, quality.sendKbpsHistory.length)
            compare(item("lossPlot").second.length, quality.receiveLossHistory.length)
            grab("call_quality_" + data.tag)
            keyClick(Qt.Key_Escape)
            verify(!shown("qualityPanel"))
            verify(fixture.myState() === "connected")

            // Gone with the live call.
            mouseClick(item("hangUpButton"))
            tryVerify(() => fixture.myState() === "ended")
            verify(!shown("qualityIndicator"))
        }

        // Showing the screen, all by keyboard: Tab reaches "Показать экран" with its ring,
        // Return opens the picker on its first entry, each entry with its picture (the title
        // alone where there is none); Down and Return show the window, the mark says so under
        // the safety badge and the control turns into "Остановить показ"; Tab reaches the mark's
        // stop link, whose Return ends the showing. Pictures of the picker and the mark at the
        // call page's width in a narrow window and beside the list in a wide one.
        function test_screenSharingByKeyboard_data() {
            return [{ tag: "420x760", width: 420, height: 760 },
                    { tag: "1600x1000", width: 1600 - 361, height: 1000 }]
        }
        function test_screenSharingByKeyboard(data) {
            root.width = data.width
            root.height = data.height
            fixture.fakeScreens(item("screenSharing"))
            connectedCall(false, false)
            const control = item("screenControl")
            verify(shown("screenControl"))
            compare(control.label, "Показать экран")
            verify(!shown("screenShareMark"))

            tabTo(control.children[0])
            keyClick(Qt.Key_Return)
            const picker = item("screenPicker")
            tryVerify(() => picker.opened)
            const list = item("screenChoices")
            compare(list.count, 4)
            tryVerify(() => focused() === list || (focused() && Keyboard.within(focused(), list)))
            compare(list.currentIndex, 0)
            const entry = index => findChild(list, "screenChoice" + index)
            const picture = index => findChild(entry(index), "screenThumbnail")
            // Grabbed off the GUI thread, the pictures come once the list is up.
            tryVerify(() => !picture(0).empty && !picture(1).empty && !picture(2).empty, 5000, "no thumbnails")
            verify(picture(0).imageSize.width <= 320 && picture(0).imageSize.height <= 180, "a thumbnail of " + picture(0).imageSize)
            verify(picture(3).empty)
            verify(!findChild(entry(3), "screenThumbnailFrame").visible)
            compare(entry(1).text, "Отчёт за квартал — Редактор")
            // Every entry in sight in the list (none scrolled out, none cut off).
            for (let i = 0; i < 4; ++i)
                compare(Keyboard.whyHidden(entry(i), root.Window.window, () => ""), "", "entry " + i)
            // Whole in the window, and the entries in the dialog.
            const box = it => it.mapToItem(null, 0, 0, it.width, it.height)
            const dialog = box(picker.contentItem.parent)
            verify(dialog.x >= 0 && dialog.y >= 0 && dialog.x + dialog.width <= root.width
                   && dialog.y + dialog.height <= root.height, "the picker reaches past the window")
            grab("screen_picker_" + data.tag)

            keyClick(Qt.Key_Down)
            compare(list.currentIndex, 1)
            verify(Keyboard.hasRing(entry(1)), "the chosen entry shows no focus ring")
            keyClick(Qt.Key_Return)
            tryVerify(() => !picker.visible)
            tryVerify(() => fixture.myShownWindow() === 0x1a00007)
            tryVerify(() => shown("screenShareMark"))
            compare(shownTexts("Вы показываете экран"), 1)
            compare(control.label, "Остановить показ")
            verify(fixture.myState() === "connected")
            // The mark keeps clear of the safety badge and of the controls.
            waitForRendering(holder)
            const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
            const mark = box(item("screenShareMark"))
            verify(!overlaps(mark, box(item("safetyBadge"))), "the mark covers the safety badge")
            verify(!overlaps(mark, box(item("controls"))), "the mark covers the controls")
            verify(mark.x >= 0 && mark.x + mark.width <= root.width)
            grab("screen_share_mark_" + data.tag)

            const stop = item("screenShareMarkStop")
            tabTo(stop)
            grab("screen_share_mark_focus_" + data.tag)
            keyClick(Qt.Key_Return)
            tryVerify(() => !fixture.myScreenShown())
            tryVerify(() => !shown("screenShareMark"))
            compare(control.label, "Показать экран")
            verify(fixture.myState() === "connected")
            root.width = 400
            root.height = 760
        }

        // By pointer: the screen control opens the picker and, while showing, ends it; the whole
        // screen is shown as a target of its own; a shown window that is closed ends the showing
        // without a press, and a screen that cannot be shown says so while the call goes on.
        function test_screenSharingByPointer() {
            fixture.fakeScreens(item("screenSharing"))
            connectedCall(true, false)
            const control = item("screenControl")
            const picker = item("screenPicker")
            const list = item("screenChoices")
            const entry = index => findChild(list, "screenChoice" + index)
            const openAndChoose = index => {
                mouseClick(control.children[0])
                tryVerify(() => picker.opened)
                tryVerify(() => entry(index) !== null)
                mouseClick(entry(index))
                tryVerify(() => !picker.visible)
            }
            openAndChoose(0)
            tryVerify(() => fixture.myShownWindow() === 0)
            tryVerify(() => shown("screenShareMark"))
            mouseClick(control.children[0])
            tryVerify(() => !fixture.myScreenShown())
            tryVerify(() => !shown("screenShareMark"))
            compare(control.label, "Показать экран")

            // Cancel shows nothing.
            mouseClick(control.children[0])
            tryVerify(() => picker.opened)
            mouseClick(findChild(picker, "screenPickerCancel"))
            tryVerify(() => !picker.visible)
            verify(!fixture.myScreenShown())

            openAndChoose(2)
            tryVerify(() => fixture.myShownWindow() === 0x1c00003)
            tryVerify(() => shown("screenShareMark"))
            fixture.closeSharedWindow()
            tryVerify(() => !shown("screenShareMark"))
            compare(control.label, "Показать экран")

            fixture.refuseScreens(true)
            openAndChoose(1)
            tryVerify(() => shownTexts("Не удалось показать экран") === 1)
            verify(!fixture.myScreenShown())
            verify(!shown("screenShareMarkStop"))
            compare(control.label, "Показать экран")
            verify(fixture.myState() === "connected")
        }

        function focused() { return root.Window.window.activeFocusItem }
        // Presses Tab until `target` has the keyboard, and checks that it shows so.
        function tabTo(target) {
            for (let step = 0; step < 40 && focused() !== target; ++step)
                keyClick(Qt.Key_Tab)
            compare(focused(), target, "Tab never reaches " + (target.objectName || target))
            waitForRendering(holder)
            verify(Keyboard.hasRing(target), (target.objectName || target) + " shows no focus ring")
        }

        function test_unknownCaller() {
            fixture.peerCalls(false)
            tryVerify(() => fixture.myState() === "ringing")
            compare(item("peerName").text, "Неизвестный собеседник")
            verify(shown("unknownWarning"))
            compare(item("unknownWarning").text, "Этого ключа нет в ваших контактах")
            compare(item("unknownFingerprint").text, holder.presenter.call.peerName)
            verify(item("unknownFingerprint").text.length > 0)
            verify(!shown("avatarInitial"))
            grab("call_unknown")
        }
    }
}
