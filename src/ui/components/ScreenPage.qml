import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// A screen on the application's StackView: title bar with a back button, and `finished(value)`
// emitted exactly once when the screen goes, with the value given to `close` or null when the
// user left it.
Page {
    id: page

    property alias actions: bar.actions
    property bool showTitleBar: true
    readonly property bool closed: _closed
    property bool _closed: false

    signal finished(var value)

    function close(value) {
        if (_closed)
            return
        _closed = true
        finished(value === undefined ? null : value)
        // The first screen of the shell's stack goes too: home (or the empty detail) shows again.
        const view = page.StackView.view
        if (view && view.currentItem === page) {
            if (view.depth > 1)
                view.pop()
            else
                view.clear()
        }
    }

    StackView.onRemoved: {
        if (!_closed) {
            _closed = true
            finished(null)
        }
    }

    background: Rectangle { color: Theme.pageBackground }

    header: TitleBar {
        id: bar
        visible: page.showTitleBar
        title: page.title
        leading: GlyphButton {
            glyph: "arrow_back"
            tip: "Назад"
            onClicked: page.close(null)
        }
    }
}
