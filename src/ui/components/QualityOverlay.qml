import QtQuick
import Tarvelo

// Over the call screen while the call is live: the quality indicator in the top left corner
// and, when it is pressed, the details panel under it. Escape or the panel's own button close
// the panel again.
Item {
    id: overlay

    required property CallPresenter calls
    readonly property bool live: calls.live
    property bool overVideo: false
    property bool panelOpen: false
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
        x: 12
        y: 12
        onClicked: overlay.panelOpen = !overlay.panelOpen
    }

    QualityPanel {
        id: panel
        visible: overlay.live && overlay.panelOpen
        quality: quality
        x: 12
        y: indicator.y + indicator.height + 8
        width: Math.min(overlay.width - 24, 360)
        onCloseRequested: overlay.panelOpen = false
        onVisibleChanged: if (visible) forceActiveFocus()
        Keys.onShortcutOverride: event => event.accepted = event.key === Qt.Key_Escape
        Keys.onEscapePressed: overlay.panelOpen = false
    }
}
