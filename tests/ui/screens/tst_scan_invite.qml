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
    Component { id: scanComponent; ScanInvitePage {} }
    Component { id: underneath; Item {} }

    TestCase {
        name: "ScanInvitePage"
        when: windowShown

        property var page: null
        property var results: []

        function open(mode) {
            view.clear()
            view.push(underneath, {}, StackView.Immediate)
            page = view.push(scanComponent, { expecting: mode }, StackView.Immediate)
            waitForItemPolished(page)
            waitForRendering(view)
            results = []
            page.finished.connect(v => results.push(v))
            return page
        }

        function grab(name) {
            waitForRendering(view)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/" + name + ".png")
        }

        // A transfer offer this application draws, read from the receive screen's model.
        ReceiveByQrModel { id: offerSource }
        QtObject { id: transferOffer; property string text: offerSource.offer }

        // Every control a screen reader meets has a name and a role.
        function test_everyControlHasAName() {
            compare(A11y.unnamed(open("invite"), bench), [])
        }

        function test_modes_data() {
            return [
                { tag: "invite mode, invite", mode: "invite", code: "invite", closes: true, key: "name" },
                { tag: "invite mode, transfer code", mode: "invite", code: "offer", closes: false,
                  message: "Это не приглашение Tarvelo" },
                { tag: "transfer mode, transfer code", mode: "transfer", code: "offer", closes: true, key: "token" },
                { tag: "transfer mode, invite", mode: "transfer", code: "invite", closes: false,
                  message: "Это не код переноса личности" },
            ]
        }

        function test_modes(data) {
            open(data.mode)
            const label = findChild(page, "message")
            compare(label.text, data.mode === "invite" ? "Наведите на QR-код из «Моей карточки» собеседника"
                                                       : "Наведите на код с экрана «Перенести личность сюда»")
            const invite = bench.newPerson("Дина").uri
            page.scanner.report([data.code === "invite" ? invite : transferOffer.text])
            if (data.closes) {
                tryCompare(results, "length", 1)
                verify(results[0][data.key] !== undefined)
                compare(view.depth, 1)
            } else {
                compare(results.length, 0)
                compare(view.currentItem, page)
                compare(label.text, data.message)
                verify(Qt.colorEqual(label.color, Theme.error))
                // The rejection stays; a right code still closes the screen.
                page.scanner.report(["https://example.org"])
                compare(label.text, data.message)
                page.scanner.report([data.code === "invite" ? transferOffer.text : invite])
                tryCompare(results, "length", 1)
            }
        }

        function test_foreignAndInviteInOneReportGivesTheInvite() {
            open("invite")
            const anna = bench.newPerson("Анна")
            page.scanner.report(["WIFI:S:home;T:WPA;P:secret;;", anna.uri])
            tryCompare(results, "length", 1)
            compare(results[0].address, anna.address)
            compare(results[0].name, "Анна")
        }

        function test_aCodeSeenTwiceClosesOnce() {
            open("invite")
            const anna = bench.newPerson("Анна")
            page.scanner.report([anna.uri])
            page.scanner.report([anna.uri])
            wait(50)
            compare(results.length, 1)
            compare(view.depth, 1)
        }

        function test_aPictureWithCodesIsRead() {
            open("invite")
            const boris = bench.newPerson("Борис")
            qr.text = boris.uri
            qr.visible = true
            waitForRendering(root)
            bench.showToScanner(page.scanner, qr)
            qr.visible = false
            tryCompare(results, "length", 1)
            compare(results[0].address, boris.address)
        }

        QrCode { id: qr; parent: root; x: 60; y: 200; z: 10; width: 300; height: 300; visible: false }

        function test_cameraProblems_data() {
            return [
                { tag: "permissionDenied", text: "Нет доступа к камере. Разрешение можно дать в настройках телефона." },
                { tag: "unsupported", text: "На этом устройстве сканирование недоступно — добавьте контакт по ссылке." },
                { tag: "failed", text: "Камера не запустилась. Попробуйте добавить контакт по ссылке." },
            ]
        }

        function test_cameraProblems(data) {
            open("invite")
            page.scanner.simulateProblem(data.tag)
            const problem = findChild(page, "cameraProblem")
            verify(problem.visible)
            compare(page.scanner.problemText, data.text)
            verify(!findChild(page, "aim").visible)
            grab("scan-problem-" + data.tag)
            // The back action gives nothing to the caller.
            page.close()
            tryCompare(results, "length", 1)
            compare(results[0], null)
        }

        function test_withoutACameraTheScreenSaysSo() {
            // This machine has no camera: the screen opens on the "not supported" text.
            open("invite")
            if (page.scanner.problemText === "")
                skip("a camera is attached")
            compare(page.scanner.problemText, "На этом устройстве сканирование недоступно — добавьте контакт по ссылке.")
            compare(page.title, "Сканировать код")
        }

        function test_grabTheLivePicture() {
            open("transfer")
            page.scanner.simulateProblem("none")
            page.scanner.report(["https://example.org"])
            grab("scan-transfer")
        }
    }
}
