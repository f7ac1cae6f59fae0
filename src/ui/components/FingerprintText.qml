import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// A key fingerprint: selectable monospaced text that wraps between groups, into lines of equal
// length (eight groups that do not fit on one line go four and four, never seven and one).
TextEdit {
    id: edit

    readonly property int groupCount: text === "" ? 0 : text.split(" ").length
    readonly property int groupsPerLine: {
        const fit = Math.max(1, Math.floor((width + space.advanceWidth) / group.advanceWidth))
        const lines = Math.max(1, Math.ceil(groupCount / fit))
        return Math.ceil(groupCount / lines)
    }
    // The text wraps at the width of the balanced line; set once the width has settled, as
    // the padding feeds the implicit width the layout sizes this item by. Without text there is
    // no line to balance: a padding then would widen an item that follows its implicit width
    // (a hidden one, outside its layout's care), and that again the padding, without end.
    Binding on rightPadding {
        value: edit.groupCount === 0 ? 0
             : Math.max(0, edit.width - (edit.groupsPerLine * group.advanceWidth - space.advanceWidth / 2))
        delayed: true
    }

    TextMetrics { id: group; font: edit.font; text: "0000 " }
    TextMetrics { id: space; font: edit.font; text: " " }

    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.WordWrap
    font.family: "monospace"
    font.pixelSize: 16
    font.letterSpacing: 0.5
    color: Theme.onSurface
    selectionColor: Theme.primaryContainer
    selectedTextColor: Theme.onPrimaryContainer
}
