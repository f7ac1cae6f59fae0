import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvelo

// The home screen or, while the controller holds a call, the call screen; the screens opened
// from home on a stack of their own; and the snack bar. Installs the stack in AppShell.
//
// Narrower than `wideWidth`: one column, the opened screens covering home as a stack. Wider:
// list and detail, the contact list on the left (`paneWidth`, dragged at its edge) and the
// opened screen on the right; a call takes the right-hand side, or the whole window when
// `callFullWindow`. Opening a screen from home then replaces what the right-hand side shows.
//
// A call that comes (rung or placed) is in front of every screen and dialog, at every width,
// and again once it is answered; opening a screen puts that screen in front of it. Behind the
// call the screens and dialogs stay as they were, and are there again when the call is gone.
Item {
    id: shell

    objectName: "shell"
    property alias stack: stack
    readonly property alias calls: presenter
    readonly property int wideWidth: 720
    readonly property bool wide: width >= wideWidth
    // Width of the contact list beside the open screen; the window state remembers it.
    property int paneWidth: 360
    property bool callFullWindow: false
    // The call screen in front of the opened screens (see above).
    property bool callInFront: false
    // Remember the window's size and the list's width for the profile.
    property bool rememberWindow: false
    // On the profile's first start, ask the user's name before home.
    property bool askName: false
    readonly property int shownPaneWidth: Math.max(280, Math.min(paneWidth, width - 400, 560))
    readonly property real detailX: wide ? shownPaneWidth + 1 : 0
    // The address of the contact whose screen is open, "" when none.
    readonly property string openAddress: {
        // Told by the screen's name, so that this file names no screen type (each is loaded
        // when it opens, not with the shell).
        const top = stack.currentItem
        return top && top.objectName === "contactPage" ? top["address"] : ""
    }
    readonly property HomePage home: homeArea.item as HomePage
    // The call screen is loaded by its address when a call begins (its video pulls in Qt
    // Multimedia's QML, which home does not need), so this file names no type of it.
    readonly property Item callScreen: callArea.item as Item

    CallPresenter {
        id: presenter
        controller: CallController
        contacts: ContactBook
    }

    // A call coming in while the window is not in front, or while a screen covers it: a desktop
    // notification.
    CallNotifier {
        objectName: "callNotifier"
        controller: presenter.controller
        window: shell.Window.window
        covered: presenter.present && !shell.callInFront && stack.depth > 0
    }

    // The call comes in front when it appears and when it is answered; it goes with the call.
    // A call that ends behind an opened screen leaves no summary there to close.
    property bool _callWasPresent: false
    property bool _callWasRinging: false
    Connections {
        target: presenter
        function onChanged() {
            const present = presenter.present
            const ringing = presenter.incomingRinging
            if (present && !shell._callWasPresent) {
                AppShell.setDialogsAside()
                shell.bringCallToFront()
            } else if (present && shell._callWasRinging && !ringing && !presenter.ended) {
                shell.bringCallToFront()
            } else if (!present && shell._callWasPresent) {
                shell.callInFront = false
                AppShell.bringDialogsBack()
                shell.focusTop()
            }
            shell._callWasPresent = present
            shell._callWasRinging = ringing
            if (presenter.ended && !shell.callInFront)
                dismissBehind.start()
        }
    }
    // After the controller's change has gone round.
    Timer {
        id: dismissBehind
        interval: 0
        onTriggered: if (presenter.ended && !shell.callInFront) presenter.dismissEndedCall()
    }
    function bringCallToFront() {
        callInFront = true
        if (callScreen)
            callScreen.forceActiveFocus()
    }
    // The keyboard on what is in front: the top screen, or home.
    function focusTop() {
        if (stack.currentItem)
            stack.currentItem.forceActiveFocus()
        else if (home)
            home.forceActiveFocus()
    }

    CallLogModel {
        id: lifecycleLog
        log: CallLog
    }

    // Calls recorded while the application was in the background appear on its return.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive) // qmllint disable type
                lifecycleLog.reload()
        }
    }

    // Home: the whole window, or the list pane.
    Loader {
        id: homeArea
        objectName: "homeArea"
        active: !presenter.present || shell.wide
        // Hidden (and out of the keyboard's way) under an opened screen in one column, or under
        // a call that takes the whole window.
        visible: !(callArea.item !== null && callArea.visible && callArea.full) && (shell.wide || stack.depth === 0)
                 && !welcomeArea.active
        x: 0
        width: shell.wide ? shell.shownPaneWidth : shell.width
        height: shell.height
        sourceComponent: homePage
        onLoaded: if (stack.depth === 0 && !welcomeArea.active) shell.home.forceActiveFocus()
    }

    // The list pane's edge; dragging it sets the pane's width.
    Rectangle {
        objectName: "paneDivider"
        visible: shell.wide
        x: shell.shownPaneWidth
        width: 1
        height: shell.height
        color: Theme.outlineVariant
        MouseArea {
            anchors.fill: parent
            anchors.leftMargin: -3
            anchors.rightMargin: -3
            cursorShape: Qt.SplitHCursor
            onPositionChanged: mouse => {
                if (pressed)
                    shell.paneWidth = Math.round(Math.max(280, Math.min(shell.width - 400, parent.x + mouse.x)))
            }
        }
    }

    // The right-hand side with nothing open.
    Rectangle {
        objectName: "emptyDetail"
        visible: shell.wide && stack.depth === 0
        x: shell.detailX
        width: shell.width - x
        height: shell.height
        color: Theme.pageBackground
        OstraneMark { anchors.centerIn: parent; size: 56; opacity: 0.5 }
    }

    // The call: in one column it takes home's place under the opened screens; beside the list
    // it covers the right-hand side (or the whole window).
    Loader {
        id: callArea
        objectName: "shellContent"
        active: presenter.present
        readonly property bool full: !shell.wide || (shell.callFullWindow && presenter.showVideo)
        // Out of sight (and of the keyboard's way) while an opened screen covers it.
        visible: shell.callInFront || stack.depth === 0
        x: full ? 0 : shell.detailX
        width: shell.width - x
        height: shell.height
        z: shell.callInFront ? 2 : 0
        Component.onCompleted: setSource(Qt.resolvedUrl("../screens/CallPage.qml"), { calls: presenter })
        onLoaded: {
            // The call screen's own list of the contacts, made with it (home has its own).
            item.contacts = callContacts.createObject(item)
            if (shell.callInFront && shell.callScreen)
                shell.callScreen.forceActiveFocus()
        }
    }

    StackView {
        id: stack
        objectName: "screenStack"
        x: shell.detailX
        width: shell.width - x
        height: shell.height
        z: 1
        // Hidden (and out of the keyboard's way) while the call covers it.
        visible: depth > 0 && !(shell.callInFront && callArea.item !== null)
        // Back on home once the last screen is gone.
        // With the last one gone, the call (when there is one) is what shows on that side.
        onDepthChanged: {
            if (depth > 0)
                return
            if (presenter.present)
                shell.bringCallToFront()
            else if (shell.home)
                shell.home.forceActiveFocus()
        }
    }

    // The engine finds the ids of this file inside a Component; qmllint of Qt 6.4 does not look
    // past the Component, so its "unqualified access" is switched off on the lines that use them.
    Component {
        id: homePage
        HomePage {
            calls: presenter // qmllint disable unqualified
        }
    }
    Component {
        id: callContacts
        ContactListModel { contacts: ContactBook }
    }

    // The keyboard everywhere: Escape or Alt+Left back (an open dialog takes Escape itself),
    // Ctrl+N a new contact, Ctrl+F the contact filter.
    function back() {
        const top = stack.currentItem
        if (!top)
            return
        const screen = top as ScreenPage
        if (screen)
            screen.close(null)
        else if (stack.depth > 1)
            stack.pop()
        else
            stack.clear()
    }
    Shortcut {
        objectName: "backShortcut"
        sequences: ["Esc", "Alt+Left"]
        // The call in front takes Escape itself (it closes an ended call).
        enabled: stack.depth > 0 && !stack.busy && !(shell.callInFront && callArea.item !== null)
        onActivated: shell.back()
    }
    Shortcut {
        sequence: "Ctrl+N"
        enabled: !welcomeArea.active
        onActivated: AppShell.open("AddContactPage")
    }
    Shortcut {
        sequence: "Ctrl+F"
        enabled: shell.home !== null && (shell.wide || stack.depth === 0)
        onActivated: shell.home.focusFilter()
    }

    // What the screens inside the loaders show of the layout.
    Binding {
        target: homeArea.item
        property: "coveredBottom"
        value: snackBar.visible && !shell.wide ? snackBar.height + snackBar.anchors.bottomMargin : 0
        when: homeArea.item !== null
    }
    Binding { target: homeArea.item; property: "selectedAddress"; value: shell.wide ? shell.openAddress : ""; when: homeArea.item !== null }
    Binding { target: callArea.item; property: "canFillWindow"; value: shell.wide; when: callArea.item !== null }
    Binding { target: callArea.item; property: "fillsWindow"; value: callArea.full && shell.wide; when: callArea.item !== null }
    Connections {
        target: callArea.item
        ignoreUnknownSignals: true
        function onFillWindowRequested(full) { shell.callFullWindow = full }
    }

    // Size, list width and the video call's place, per profile (only in the application's
    // window, not where a test places the shell).
    WindowState {
        id: windowState
        window: shell.rememberWindow ? shell.Window.window : null
        onChanged: {
            shell.paneWidth = paneWidth
            shell.callFullWindow = callFullWindow
        }
    }
    onPaneWidthChanged: windowState.paneWidth = paneWidth
    onCallFullWindowChanged: windowState.callFullWindow = callFullWindow

    Connections {
        target: AppShell
        function onOpenRequested(screen, properties) {
            // What the user opens comes in front of the call; an ended call's summary goes.
            if (presenter.ended)
                presenter.dismissEndedCall()
            shell.callInFront = false
            const component = Qt.createComponent("qrc:/qt/qml/Tarvelo/screens/" + screen + ".qml")
            if (component.status !== Component.Ready) {
                console.warn("no screen", screen, component.errorString())
                return
            }
            // Beside the list the opened screen replaces the one shown; in one column it goes on top.
            const page = shell.wide && stack.depth > 0 ? stack.replace(null, component, properties, StackView.Immediate)
                                                       : stack.push(component, properties)
            // Screens that place calls take the shell's presenter.
            if (page && "calls" in page) {
                page.calls = presenter
                AppShell.expectCall()
            }
            if (page)
                page.forceActiveFocus()
        }
        function onMessageRequested(text) { snackBar.show(text) }
    }

    SnackBar { id: snackBar; z: 3 }

    // The first start's question, over everything until it is answered; home takes the
    // keyboard after it.
    WelcomeModel { id: welcome }
    property bool welcomed: false
    Loader {
        id: welcomeArea
        objectName: "welcomeArea"
        active: shell.askName && welcome.firstStart && !shell.welcomed
        // A call that comes is in front of this too.
        visible: !(shell.callInFront && shell.callScreen !== null)
        anchors.fill: parent
        z: 4
        // Loaded by its address: a returning user's start does not load the question.
        source: Qt.resolvedUrl("../screens/WelcomePage.qml")
        onLoaded: shell.welcomeScreen.forceActiveFocus()
    }
    readonly property Item welcomeScreen: welcomeArea.item as Item
    Connections {
        target: welcomeArea.item
        ignoreUnknownSignals: true
        function onFinished() {
            shell.welcomed = true
            shell.focusTop()
        }
    }

    // Made behind the update gate's waiting screen, the shell is out of reach (not enabled)
    // until the gate shows it: only then is its stack the application's (links, messages and
    // requests from other devices wait for it) and the keyboard its own.
    function takeKeyboard() {
        if (welcomeScreen)
            welcomeScreen.forceActiveFocus()
        else
            focusTop()
    }
    onEnabledChanged: {
        if (!enabled)
            return
        AppShell.stack = stack
        takeKeyboard()
    }
    Component.onCompleted: if (enabled) AppShell.stack = stack
    Component.onDestruction: if (AppShell.stack === stack) AppShell.stack = null
}
