import QtQuick
import Tarvelo

// Over the call screen while the call is live: the quality indicator in the top left corner
// and, when it is pressed, the details panel under it. Escape or the panel's own button close
// the panel again. A screen with no room for the panel over its corner gives it a place in its
// own layout (dock): there the panel takes the dock's width and nothing else is under it.
Item {
    id: overlay

    required property CallPresenter calls
    readonly property bool live: calls.live
    property bool overVideo: false
    property bool panelOpen: false
    readonly property bool panelShown: live && panelOpen
    // Where the panel goes instead of under the indicator; null: under the indicator.
    property Item dock: null
    // Lower plots, for a short screen.
    property bool compact: false
    // The panel under the indicator: its width, its margin from the edges and where it ends.
    readonly property real panelWidth: 360
    readonly property real panelMargin: 12
    readonly property real cornerBottom: panelTop + cornerHeight
    readonly property real panelTop: indicator.y + indicator.height + 8
    // The panel's height under the indicator, kept while it is docked: the screen chooses
    // between the two by it, and the docked panel's height follows the dock's width.
    property real cornerHeight: 0
    Binding {
        target: overlay
        property: "cornerHeight"
        value: panel.implicitHeight
        when: overlay.dock === null
        restoreMode: Binding.RestoreNone
    }
    readonly property alias quality: quality
    readonly property alias indicator: indicator
    readonly property alias panel: panel

    CallQuality {
        id: quality
        objectName: "callQuality"
        controller: overlay.calls.controller
        active: overlay.live
    }

    QualityIndicator {
        id: indicator
        objectName: "qualityIndicator"
        visible: overlay.live
        quality: quality
        overVideo: overlay.overVideo
        x: overlay.panelMargin
        y: 12
        onClicked: overlay.panelOpen = !overlay.panelOpen
    }

    QualityPanel {
        id: panel
        // Spelled out: Qt 6.4's compiled binding of `dock ?? overlay` gives null.
        parent: overlay.dock !== null ? overlay.dock : overlay
        visible: overlay.panelShown
        quality: quality
        compact: overlay.compact
        x: overlay.dock ? 0 : overlay.panelMargin
        y: overlay.dock ? 0 : overlay.panelTop
        width: overlay.dock ? overlay.dock.width : Math.min(overlay.width - 2 * overlay.panelMargin, overlay.panelWidth)
        onCloseRequested: overlay.panelOpen = false
        onVisibleChanged: if (visible) forceActiveFocus()
        Keys.onShortcutOverride: event => event.accepted = event.key === Qt.Key_Escape
        Keys.onEscapePressed: overlay.panelOpen = false
    }
}
