import QtQuick
import QtTest
import Tarvelo

Item {
    id: root
    width: 300
    height: 140

    Rectangle { anchors.fill: parent; color: Theme.surface }

    TestCase {
        id: testCase
        name: "BrandLockup"
        when: windowShown

        Component { id: lockupComponent; BrandLockup { x: 16; y: 16; markSize: 96 } }

        function texts(item) {
            let found = []
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.text !== undefined && child.font !== undefined)
                    found.push(child)
                found = found.concat(texts(child))
            }
            return found
        }

        function test_layout() {
            const lockup = createTemporaryObject(lockupComponent, root)
            verify(lockup)
            compare(lockup.spacing, 10)
            const mark = lockup.children[0]
            compare(mark.size, 96)
            compare(mark.width, 96)
            compare(mark.height, 96)
            const shown = texts(lockup)
            compare(shown.length, 2)
            compare(shown[0].text, "Tarvelo")
            compare(shown[0].font.weight, 600)
            compare(shown[0].font.pixelSize, Theme.titleMediumSize)
            verify(Qt.colorEqual(shown[0].color, Theme.onSurface))
            compare(shown[1].text, "Ostrane")
            compare(shown[1].font.pixelSize, 11)
            verify(Qt.colorEqual(shown[1].color, Theme.outline))
            verify(shown[1].visible)
            // Both texts start at the same x, 10 after the mark.
            compare(shown[0].mapToItem(lockup, 0, 0).x, 106)
            compare(shown[1].mapToItem(lockup, 0, 0).x, 106)
            waitForRendering(lockup)
            if (grabDir !== "")
                grabImage(root).save(grabDir + "/brand-lockup.png")
        }

        function test_withoutOrganization() {
            const lockup = createTemporaryObject(lockupComponent, root, { showOrganization: false })
            const shown = texts(lockup)
            verify(shown[0].visible)
            verify(!shown[1].visible)
        }
    }
}
