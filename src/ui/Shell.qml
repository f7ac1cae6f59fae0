import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tarvelo

// The screen stack with the home screen or, while the controller holds a call, the call screen
// at its bottom; and the snack bar. Installs itself in AppShell.
Item {
    id: shell

    objectName: "shell"
    property alias stack: stack
    readonly property alias calls: presenter

    CallPresenter {
        id: presenter
        controller: CallController
        contacts: ContactBook
    }

    CallLogModel {
        id: lifecycleLog
        log: CallLog
    }

    ContactListModel {
        id: callContacts
        contacts: ContactBook
    }

    // Calls recorded while the application was in the background appear on its return.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                lifecycleLog.reload()
        }
    }

    StackView {
        id: stack
        objectName: "screenStack"
        anchors.fill: parent
        initialItem: base
    }

    Item {
        id: base
        Loader {
            objectName: "shellContent"
            anchors.fill: parent
            sourceComponent: presenter.present ? callPage : homePage
        }
    }

    Component {
        id: homePage
        HomePage {
            calls: presenter
            coveredBottom: snackBar.visible ? snackBar.height + snackBar.anchors.bottomMargin : 0
        }
    }
    Component {
        id: callPage
        CallPage { calls: presenter; contacts: callContacts }
    }

    Connections {
        target: AppShell
        function onOpenRequested(screen, properties) {
            const component = Qt.createComponent("qrc:/qt/qml/Tarvelo/" + screen + ".qml")
            if (component.status !== Component.Ready) {
                console.warn("no screen", screen, component.errorString())
                return
            }
            const page = stack.push(component, properties)
            // Screens that place calls take the shell's presenter.
            if (page && "calls" in page)
                page.calls = presenter
        }
        function onMessageRequested(text) { snackBar.show(text) }
    }

    SnackBar { id: snackBar }

    Component.onCompleted: AppShell.stack = stack
    Component.onDestruction: if (AppShell.stack === stack) AppShell.stack = null
}
