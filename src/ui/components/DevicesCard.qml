import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The microphone, speaker and camera calls use, each with a way to try it: a level meter, a
// test sound, a preview. Shown only where the application watches the devices.
InfoCard {
    id: card

    // The MediaDevices service; null leaves the card hidden.
    property MediaDevices devices: MediaDevices
    readonly property DeviceCheck check: devices ? devices.check : null

    objectName: "devicesCard"
    visible: devices !== null

    // Nothing keeps listening or filming once the card is gone.
    Component.onDestruction: {
        if (check) {
            check.listening = false
            check.previewing = false
        }
    }

    component DeviceChooser: ComboBox {
        id: chooser
        property DeviceListModel list
        Accessible.name: displayText
        model: list
        textRole: "name"
        currentIndex: list ? list.currentIndex : 0
        Layout.fillWidth: true
        // The row may come back as it was (the choice could not be stored, or a device left).
        onActivated: index => {
            card.devices.choose(list, index)
            currentIndex = Qt.binding(() => list ? list.currentIndex : 0)
        }
        FocusRing { radius: 6 }
    }

    component DeviceNote: Label {
        visible: text !== ""
        color: Theme.error
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }

    Label {
        text: "Микрофон, динамик и камера"
        color: Theme.onSurface
        font.pixelSize: 16
        font.weight: Font.Medium
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }

    // Microphone
    FieldLabel { text: "Микрофон"; Layout.topMargin: 4 }
    DeviceChooser {
        objectName: "microphoneChooser"
        list: card.devices ? card.devices.microphones : null
        Accessible.name: "Микрофон: " + displayText
    }
    DeviceNote { objectName: "microphoneNote"; text: card.devices ? card.devices.microphoneNote : "" }
    RowLayout {
        spacing: 12
        Layout.fillWidth: true
        Rectangle {
            id: meter
            objectName: "levelMeter"
            Accessible.role: Accessible.ProgressBar
            Accessible.name: "Громкость микрофона"
            implicitHeight: 8
            radius: 4
            color: Theme.surfaceContainerHighest
            opacity: card.check && card.check.listening ? 1 : 0.5
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            Rectangle {
                objectName: "levelBar"
                height: parent.height
                radius: parent.radius
                width: parent.width * (card.check ? card.check.level : 0)
                color: Theme.primary
            }
        }
        TextLinkButton {
            objectName: "listenButton"
            text: card.check && card.check.listening ? "Остановить" : "Проверить"
            Accessible.name: card.check && card.check.listening ? "Остановить проверку микрофона" : "Проверить микрофон"
            onClicked: card.check.listening = !card.check.listening
        }
    }

    // Speaker
    FieldLabel { text: "Динамик"; Layout.topMargin: 4 }
    DeviceChooser {
        objectName: "speakerChooser"
        list: card.devices ? card.devices.speakers : null
        Accessible.name: "Динамик: " + displayText
    }
    DeviceNote { objectName: "speakerNote"; text: card.devices ? card.devices.speakerNote : "" }
    TextLinkButton {
        objectName: "speakerTestButton"
        glyph: "volume_up"
        text: card.check && card.check.testingSpeaker ? "Звучит…" : "Проверить звук"
        Accessible.name: "Проверить динамик"
        onClicked: card.check.testSpeaker()
    }

    // Camera
    FieldLabel { text: "Камера"; Layout.topMargin: 4 }
    MutedText {
        objectName: "noCameraNote"
        visible: card.devices !== null && !card.devices.hasCamera
        text: "Камера не найдена. Видеозвонки пройдут без видео: собеседник будет вас только слышать."
        Layout.fillWidth: true
    }
    DeviceChooser {
        objectName: "cameraChooser"
        visible: card.devices !== null && card.devices.hasCamera
        list: card.devices ? card.devices.cameras : null
        Accessible.name: "Камера: " + displayText
    }
    DeviceNote { objectName: "cameraNote"; text: card.devices ? card.devices.cameraNote : "" }
    VideoSlot {
        objectName: "cameraPreview"
        visible: card.check !== null && card.check.previewing
        renderer: card.check ? card.check.preview : null
        mirrored: true
        Layout.fillWidth: true
        Layout.preferredHeight: width * 9 / 16
        Layout.maximumWidth: 480
        Layout.alignment: Qt.AlignHCenter
    }
    TextLinkButton {
        objectName: "previewButton"
        visible: card.devices !== null && card.devices.hasCamera
        glyph: card.check && card.check.previewing ? "videocam_off" : "videocam"
        text: card.check && card.check.previewing ? "Скрыть камеру" : "Показать камеру"
        onClicked: card.check.previewing = !card.check.previewing
    }

    DeviceNote { objectName: "checkProblem"; text: card.check ? card.check.problem : "" }
}
