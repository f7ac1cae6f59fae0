// Where the keyboard is, as the eye sees it: whether the item with the focus can be seen (shown,
// inside the window, not scrolled out of a clipping parent, not under another screen) and
// whether it shows that it has the focus (a visible focus ring, or a text field's caret).

function within(item, ancestor) {
    for (let at = item; at; at = at.parent)
        if (at === ancestor)
            return true
    return false
}

// "" when the item is in sight, otherwise why not. `covers(item)` says what screen lies over
// the item ("" when none).
function whyHidden(item, window, covers) {
    for (let at = item; at; at = at.parent)
        if (!at.visible || at.opacity === 0)
            return at === item ? "hidden" : "hidden with " + (at.objectName || String(at))
                                            + (at.visible ? " (opacity 0)" : "")
    const box = item.mapToItem(null, 0, 0, item.width, item.height)
    const cx = box.x + box.width / 2, cy = box.y + box.height / 2
    if (cx < 0 || cy < 0 || cx > window.width || cy > window.height)
        return "outside the window"
    for (let at = item.parent; at; at = at.parent) {
        if (!at.clip)
            continue
        const clipBox = at.mapToItem(null, 0, 0, at.width, at.height)
        if (box.y < clipBox.y - 1 || box.y + box.height > clipBox.y + clipBox.height + 1
                || cx < clipBox.x || cx > clipBox.x + clipBox.width)
            return "scrolled out of " + (at.objectName || String(at))
    }
    const cover = covers(item)
    return cover !== "" ? "covered by " + cover : ""
}

function hasRing(item) {
    if (item.cursorVisible !== undefined)
        return true
    const search = at => {
        for (let i = 0; i < at.children.length; ++i) {
            const child = at.children[i]
            if ((child.objectName === "focusRing" && child.visible) || search(child))
                return true
        }
        return false
    }
    return search(item)
}

// Presses Tab until the focus comes round again (at most `limit` times) and fails the test case
// on the first stop that cannot be seen or shows no ring. The stops it made, in order.
function walk(test, window, covers, describe, limit) {
    const seen = []
    for (let step = 1; step <= limit; ++step) {
        test.keyClick(Qt.Key_Tab)
        test.waitForRendering(window.contentItem)
        const item = window.activeFocusItem
        test.verify(item !== null, "nothing has the keyboard after Tab " + step)
        const where = whyHidden(item, window, covers)
        test.verify(where === "", "Tab " + step + ": " + describe(item) + " is " + where)
        test.verify(hasRing(item), "Tab " + step + ": " + describe(item) + " shows no focus ring")
        if (seen.indexOf(item) >= 0)
            break
        seen.push(item)
    }
    return seen
}
