import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// A key fingerprint: selectable monospaced text that wraps between groups.
TextEdit {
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
