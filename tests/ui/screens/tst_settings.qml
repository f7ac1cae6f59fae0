import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo
import "../a11y.js" as A11y

Item {
    id: root
    width: 420
    height: 1400

    StackView { id: view; anchors.fill: parent }
    Component { id: pageComponent; SettingsPage {} }
    Component { id: underneath; Item {} }

    TestCase {
        name: "SettingsPage"
        when: windowShown

        property var page: null

        function open() {
            view.clear()
            view.push(underneath, {}, StackView.Immediate)
            page = view.push(pageComponent, {}, StackView.Immediate)
            waitForItemPolished(page)
            waitForRendering(view)
        }

        function init() {
            bench.reset()
            verify(bench.waitOnline())
            open()
        }

        function grab(name) {
            waitForRendering(view)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/" + name + ".png")
        }

        // Every control a screen reader meets has a name and a role.
        function test_everyControlHasAName() {
            bench.setPhone("+79131234567", "code")
            waitForRendering(view)
            compare(A11y.unnamed(page, bench), [])
        }

        function test_startsFromTheSettings() {
            compare(page.title, "Настройки")
            compare(page.nameField.text, "Я")
            compare(page.originField.text, "localhost:8443")
            verify(!findChild(page, "restartLine").visible)
            compare(findChild(page, "phoneNumber").text, "Не привязан")
            compare(findChild(page, "bindButton").text, "Привязать")
            verify(!findChild(page, "unbindButton").visible)
            compare(findChild(page, "versionLine").text, "Версия 1.4.0 (27)")
            grab("settings")
        }

        // At the narrowest window every line of the transfer card stays inside the card.
        function test_transferCardFitsTheNarrowestWindow() {
            root.width = 360
            waitForItemPolished(page)
            waitForRendering(view)
            const card = findChild(page, "transferCard")
            for (const name of ["receiveButton", "sendButton"]) {
                const button = findChild(page, name)
                const box = button.mapToItem(card, 0, 0, button.width, button.height)
                verify(box.x >= 0 && box.x + box.width <= card.width, name)
                verify(box.y + box.height <= card.height, name)
                verify(button.width >= button.implicitWidth, name)
            }
            grab("settings-360")
            root.width = 420
        }

        function test_restartLineStaysAfterUndoingTheEdit() {
            page.originField.forceActiveFocus()
            page.originField.cursorPosition = page.originField.text.length
            keyClick(Qt.Key_X)
            verify(findChild(page, "restartLine").visible)
            keyClick(Qt.Key_Backspace)
            compare(page.originField.text, "localhost:8443")
            verify(findChild(page, "restartLine").visible)
        }

        function test_saveTrimsBothValues_data() {
            return [
                { tag: "spaces", name: "  Мария  ", origin: "  calls.example.org ", storedName: "Мария", storedOrigin: "calls.example.org" },
                { tag: "empty origin", name: "Мария", origin: "   ", storedName: "Мария", storedOrigin: "" },
            ]
        }

        function test_saveTrimsBothValues(data) {
            page.nameField.text = data.name
            page.originField.text = data.origin
            findChild(page, "saveButton").clicked()
            tryVerify(() => page.closed)
            compare(bench.displayName(), data.storedName)
            compare(bench.serverOrigin(), data.storedOrigin)
        }

        function test_phoneStatus_data() {
            return [
                { tag: "telegram", via: "telegram", text: "Подтверждён через Telegram" },
                { tag: "max", via: "max", text: "Подтверждён через MAX" },
                { tag: "code", via: "code", text: "Подтверждён кодом из SMS" },
                { tag: "no channel", via: "", text: "Подтверждён" },
            ]
        }

        function test_phoneStatus(data) {
            // This installation's number, bound on the server, so it is not stale.
            const phone = bench.bindMyPhone()
            bench.setPhone(phone, data.via)
            compare(findChild(page, "phoneStatus").text, data.text)
            compare(findChild(page, "bindButton").text, "Сменить")
            verify(findChild(page, "unbindButton").visible)
            if (data.tag === "code")
                grab("settings-phone")
        }

        function test_staleOnlyWhileOnline() {
            // A number stored here that the server does not know.
            verify(bench.unbindMyPhone())
            open()
            bench.setPhone("+79131234567", "code")
            compare(page.model.phoneStale, true)
            compare(findChild(page, "phoneStatus").text, "Подтверждение больше не действует — привяжите заново")
            grab("settings-phone-stale")
            bench.useServer(false)
            open()
            compare(page.model.phoneStale, false)
            compare(findChild(page, "phoneStatus").text, "Подтверждён кодом из SMS")
        }

        function test_unbinding() {
            const phone = bench.bindMyPhone()
            bench.setPhone(phone, "code")
            findChild(page, "unbindButton").clicked()
            tryCompare(page.unbindDialog, "opened", true)
            grab("settings-unbind-dialog")
            page.unbindDialog.accept()
            tryCompare(findChild(page, "phoneNumber"), "text", "Не привязан", 10000)
            compare(bench.storedPhone(), "")
        }

        function test_unbindingOfflineKeepsTheNumber() {
            bench.setPhone("+79131234567", "code")
            bench.useServer(false)
            page.model.unbindPhone()
            tryCompare(Notices, "last", "Не получилось — попробуйте позже", 5000)
            compare(bench.storedPhone(), "+79131234567")
        }

        function test_pushTest_data() {
            return [
                // The development server has no push messaging: zero devices with its own text.
                { tag: "zero devices", online: true, result: "Push-уведомления на этом сервере не настроены" },
                { tag: "offline", online: false, result: "Нет связи с сервером" },
            ]
        }

        function test_pushTest(data) {
            bench.useServer(data.online)
            const button = findChild(page, "pushButton")
            button.clicked()
            if (data.online) {
                compare(button.text, "Проверяем…")
                verify(!button.enabled)
            }
            tryCompare(page.model, "pushRunning", false, 10000)
            compare(page.model.pushOk, false)
            compare(findChild(page, "pushResult").text, data.result)
            compare(button.text, "Проверить")
            if (data.online)
                grab("settings-push-result")
        }

        function test_versionLine() {
            compare(page.model.updateAvailable, false)
            compare(findChild(page, "versionLine").text, "Версия 1.4.0 (27)")
        }

        function test_sendFlowWithoutACodeShowsNoDialog() {
            findChild(page, "sendButton").clicked()
            const scanner = view.currentItem
            compare(scanner.title, "Сканировать код")
            compare(scanner.expecting, "transfer")
            scanner.close(null)
            tryCompare(view, "currentItem", page)
            verify(!page.sendDialog.opened)
        }

        function test_sendFlowToAReceivingScreen() {
            // The other device shows its offer; this one scans it and confirms.
            findChild(page, "sendButton").clicked()
            const scanner = view.currentItem
            scanner.scanner.report([bench.oldDeviceOffer()])
            tryCompare(view, "currentItem", page)
            tryCompare(page.sendDialog, "opened", true)
            compare(page.sendDialog.fingerprint, bench.oldDeviceFingerprint())
            grab("settings-send-dialog")
            page.sendDialog.accept()
            tryCompare(Notices, "last", "Отправлено. Подтвердите приём на новом устройстве.", 10000)
        }
    }
}
