import QtQuick
import QtQuick.Templates as T
import Tarvelo

// A scrolling screen body that keeps the keyboard in view: when a control inside it takes the
// focus from the keyboard, the body scrolls just enough to show the control whole. Focus that
// comes with a press of the pointer scrolls nothing (the press would end somewhere else).
Flickable {
    id: body

    // Room kept above and below the control scrolled to.
    property real focusMargin: 16
    readonly property Item keyboardItem: Window.activeFocusItem

    onKeyboardItemChanged: showItem(keyboardItem)

    function showItem(item: Item) {
        if (!item || !contentItem)
            return
        const control = item as T.Control
        if (control && control.focusReason !== Qt.TabFocusReason && control.focusReason !== Qt.BacktabFocusReason)
            return
        let inside = false
        for (let at = item.parent; at; at = at.parent) {
            if (at === contentItem) {
                inside = true
                break
            }
        }
        if (!inside)
            return
        const box = item.mapToItem(contentItem, 0, 0, item.width, item.height)
        const top = box.y - focusMargin
        const bottom = box.y + box.height + focusMargin
        const maxY = Math.max(0, contentHeight - height)
        if (top < contentY)
            contentY = Math.max(0, top)
        else if (bottom > contentY + height)
            contentY = Math.min(maxY, bottom - height)
    }
}
