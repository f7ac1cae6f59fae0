import QtQuick
import QtQuick.Controls.Material
import QtTest
import Tarvelo

// The theme as screens see it: the singleton's roles, the Material style's colours and the
// shared pieces built on them.
Item {
    id: root
    width: 400
    height: 300

    Rectangle { anchors.fill: parent; color: Theme.surface }

    TestCase {
        id: testCase
        name: "Theme"
        when: windowShown

        Component { id: filledButton; FilledButton { text: "Позвонить" } }
        Component { id: listRow; ListRow { text: "Контакт" } }
        Component { id: titleBar; TitleBar { title: "Контакты"; width: 360 } }
        Component { id: plainButton; Button { text: "Отмена" } }

        function test_schemeRoles_data() {
            // The dark theme: the blue seed's scheme with the red seed's primary family as tertiary.
            return [
                { tag: "primary", role: Theme.primary, value: "#b7c4ff" },
                { tag: "onPrimary", role: Theme.onPrimary, value: "#002584" },
                { tag: "primaryContainer", role: Theme.primaryContainer, value: "#052c91" },
                { tag: "tertiary", role: Theme.tertiary, value: "#ffb4ab" },
                { tag: "onTertiaryContainer", role: Theme.onTertiaryContainer, value: "#180000" },
                { tag: "surface", role: Theme.surface, value: "#121319" },
                { tag: "onSurface", role: Theme.onSurface, value: "#e3e1ea" },
                { tag: "outline", role: Theme.outline, value: "#8f909e" },
                { tag: "pageBackground", role: Theme.pageBackground, value: "#121319" },
                { tag: "titleBarBackground", role: Theme.titleBarBackground, value: "#121319" },
            ]
        }

        function test_schemeRoles(data) {
            verify(Qt.colorEqual(data.role, data.value), data.role + " instead of " + data.value)
        }

        function test_alwaysDark() {
            verify(Theme.dark)
        }

        function test_materialStyleUsesTheScheme() {
            const button = createTemporaryObject(plainButton, root)
            verify(button)
            compare(button.Material.theme, Material.Dark)
            verify(Qt.colorEqual(button.Material.primary, Theme.primary))
            verify(Qt.colorEqual(button.Material.accent, Theme.primary))
            verify(Qt.colorEqual(button.Material.background, Theme.surface))
            verify(Qt.colorEqual(button.Material.foreground, Theme.onSurface))
        }

        function test_filledButton() {
            const button = createTemporaryObject(filledButton, root, { x: 20, y: 20 })
            verify(button)
            compare(button.background.radius, 14)
            compare(Theme.buttonRadius, 14)
            verify(Qt.colorEqual(button.background.color, Theme.primary))
            verify(Qt.colorEqual(button.contentItem.color, Theme.onPrimary))
            button.enabled = false
            verify(!Qt.colorEqual(button.background.color, Theme.primary))
        }

        function test_listRowPadding() {
            const row = createTemporaryObject(listRow, root)
            verify(row)
            compare(row.leftPadding, 16)
            compare(row.rightPadding, 16)
            compare(row.topPadding, 0)
            compare(row.bottomPadding, 0)
        }

        function test_titleBar() {
            const bar = createTemporaryObject(titleBar, root)
            verify(bar)
            verify(Qt.colorEqual(bar.background.color, Theme.surface))
            waitForRendering(bar)
            // The title starts at the left edge (after the margin), it is not centred.
            const title = titleLabel(bar)
            verify(title)
            compare(title.text, "Контакты")
            compare(title.horizontalAlignment, Text.AlignLeft)
            compare(title.mapToItem(bar, 0, 0).x, 16)
        }

        function titleLabel(item) {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.text === "Контакты")
                    return child
                const found = titleLabel(child)
                if (found)
                    return found
            }
            return null
        }

        function test_grabPieces() {
            const button = createTemporaryObject(filledButton, root, { x: 20, y: 20 })
            const bar = createTemporaryObject(titleBar, root, { x: 20, y: 80 })
            const row = createTemporaryObject(listRow, root, { x: 20, y: 150, width: 360 })
            waitForRendering(row)
            const image = grabImage(root)
            // Something is drawn where the button's filled shape is.
            const pixel = image.pixel(20 + button.width / 2, 20 + button.topInset + 3)
            verify(Qt.colorEqual(pixel, Theme.primary), pixel)
            if (grabDir !== "")
                image.save(grabDir + "/theme-pieces.png")
        }
    }
}
