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
    Component { id: receiveComponent; ReceiveIdentityPage {} }
    Component { id: byQrComponent; ReceiveByQrPage {} }

    TestCase {
        name: "Transfer"
        when: windowShown

        property var page: null

        function open(component) {
            bench.reset()
            verify(bench.waitOnline())
            view.clear()
            page = view.push(component, {}, StackView.Immediate)
            waitForItemPolished(page)
            waitForRendering(view)
            return page
        }

        function grab(name) {
            waitForRendering(view)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/" + name + ".png")
        }

        // Every control a screen reader meets has a name and a role.
        function test_everyControlHasAName() {
            compare(A11y.unnamed(open(receiveComponent), bench), [])
            compare(A11y.unnamed(open(byQrComponent), bench), [])
        }

        function test_phoneStepErrors_data() {
            return [
                { tag: "incomplete", phone: "12345", error: "Проверьте номер: похоже, он записан не полностью." },
                { tag: "nobody", phone: "+7 999 000-00-02",
                  error: "По этому номеру никто не зарегистрирован. Проверьте номер или перенесите личность по QR-коду." },
                { tag: "own number", phone: "own", error: "Это номер самого этого устройства — переносить нечего." },
                { tag: "offline", phone: "+7 913 123-45-67", offline: true, error: "Не получилось спросить сервер. Проверьте связь." },
            ]
        }

        function test_phoneStepErrors(data) {
            open(receiveComponent)
            compare(page.title, "Войти на этом устройстве")
            compare(page.phoneField.text, "+7")
            if (data.offline)
                bench.useServer(false)
            page.phoneField.text = data.phone === "own" ? bench.bindMyPhone() : data.phone
            findChild(page, "requestButton").clicked()
            tryCompare(page.model, "error", data.error, 10000)
            compare(page.model.step, "phone")
            compare(page.model.busy, false)
            if (data.tag === "nobody")
                grab("receive-phone-error")
        }

        function test_phoneWayEndToEnd() {
            open(receiveComponent)
            grab("receive-phone")
            page.phoneField.text = bench.oldDevicePhone()
            findChild(page, "requestButton").clicked()
            tryCompare(page.model, "step", "waiting", 10000)
            grab("receive-waiting")
            // "Назад" only goes back; the grant still switches to the code step.
            findChild(page, "backButton").clicked()
            compare(page.model.step, "phone")
            verify(bench.oldDeviceGrant("123 456"))
            tryCompare(page.model, "step", "code", 10000)
            grab("receive-code")

            // A wrong code: the error, "Войти" enabled again, the grant kept.
            page.codeField.text = "654321"
            findChild(page, "enterButton").clicked()
            compare(page.model.busy, true)
            grab("receive-code-checking")
            tryCompare(page.model, "busy", false, 20000)
            compare(page.model.error, "Код не подошёл. Посмотрите его ещё раз на прежнем устройстве.")
            verify(findChild(page, "enterButton").enabled)
            grab("receive-code-wrong")

            // Typed without the space the same grant opens.
            page.codeField.text = "123456"
            findChild(page, "enterButton").clicked()
            tryCompare(page.doneDialog, "opened", true, 20000)
            compare(page.model.busy, true)
            verify(bench.adoptedOldIdentity())
            compare(bench.displayName(), "")
            grab("receive-done")
            page.doneDialog.accept()
        }

        function test_qrWay() {
            open(byQrComponent)
            compare(page.title, "Перенос по QR-коду")
            const offer = page.model.offer
            const read = bench.codesIn(page.qrCode)
            compare(read.length, 1)
            compare(read[0], offer)
            verify(findChild(page, "waitingLabel").visible)
            grab("receive-qr")

            // A token from an earlier screen is refused.
            verify(bench.oldDeviceSend(offer, "c3RhbGUtdG9rZW4tMTIzNA"))
            tryCompare(page.model, "error", "Посылка не принята: она не от того устройства, которому вы показали код.", 10000)
            compare(page.model.busy, false)
            grab("receive-qr-refused")

            // The right token: the question; refusing keeps waiting with the same token.
            verify(bench.oldDeviceSend(offer))
            tryCompare(page.acceptDialog, "opened", true, 10000)
            compare(page.acceptDialog.fingerprint, bench.oldDeviceFingerprint())
            grab("receive-qr-accept")
            page.acceptDialog.reject()
            tryCompare(page.model, "busy", false)
            compare(page.model.offer, offer)
            tryCompare(page.acceptDialog, "visible", false)

            verify(bench.oldDeviceSend(offer))
            tryCompare(page.acceptDialog, "opened", true, 10000)
            page.acceptDialog.accept()
            tryCompare(page.doneDialog, "opened", true, 10000)
            verify(bench.adoptedOldIdentity())
            compare(bench.displayName(), "Старый телефон")
            compare(page.model.busy, true)
            grab("receive-qr-done")
            page.doneDialog.accept()
        }

        function test_deviceRequestDialog_data() {
            return [
                { tag: "requester online", online: true, notice: "Отправлено. Введите код на новом устройстве." },
                { tag: "requester unreachable", online: false, notice: "Новое устройство не на связи" },
            ]
        }

        function test_deviceRequestDialog(data) {
            bench.reset()
            verify(bench.waitOnline())
            view.clear()
            const before = bench.requestsDone()
            bench.raiseDeviceRequest(root, data.online)
            let dialog = null
            tryVerify(() => {
                dialog = bench.deviceRequestDialog(root)
                return dialog !== null && dialog.opened
            }, 5000)
            compare(dialog.closePolicy, Popup.NoAutoClose)
            const code = findChild(dialog.contentItem, "code").text
            verify(/^\d{3} \d{3}$/.test(code))
            compare(findChild(dialog.contentItem, "fingerprint").text, bench.requestFingerprint())
            if (data.online)
                grab("device-request")
            dialog.accept()
            tryVerify(() => bench.requestsDone() === before + 1, 30000)
            compare(Notices.last, data.notice)
            if (data.online)
                verify(bench.oldDeviceReceivesGrant(code.replace(" ", "")))
        }

    }
}
