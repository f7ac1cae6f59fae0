// Interactive items that a screen reader could not name: every visible, enabled control that
// takes clicks or text must have an accessible name and role. `probe` answers
// accessibleName(item) and accessibleRole(item) (the fixture or the bench).

function isInteractive(item) {
    if (!item.visible || !item.enabled)
        return false
    const control = item.focusPolicy !== undefined
    const button = control && item.clicked !== undefined && item.pressed !== undefined
    const editable = item.cursorPosition !== undefined && item.readOnly === false
    return button || editable
}

function describe(item) {
    let path = []
    for (let it = item; it; it = it.parent)
        if (it.objectName)
            path.unshift(it.objectName)
    return (item.objectName || String(item)) + " in " + path.join("/")
}

function unnamed(root, probe) {
    const found = []
    const walk = item => {
        if (!item || !item.visible)
            return
        if (isInteractive(item)) {
            if (probe.accessibleName(item).trim() === "" || probe.accessibleRole(item) === 0)
                found.push(describe(item))
        }
        for (let i = 0; i < item.children.length; ++i)
            walk(item.children[i])
    }
    walk(root)
    return found
}
