import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tarvelo

// The current call: who, what it is doing, the controls, the video, the safety code. On the
// theme's surface like every other screen; over video the controls turn light on a shade.
Rectangle {
    id: page

    required property CallPresenter calls
    property ContactListModel contacts
    readonly property ActiveCall call: calls.call

    objectName: "callPage"
    color: Theme.pageBackground
    readonly property bool overVideo: calls.showVideo && calls.hasEngine
    // Beside the contact list a video call may take the whole window instead of its side.
    property bool canFillWindow: false
    property bool fillsWindow: false
    signal fillWindowRequested(bool full)

    readonly property bool known: call ? call.peerKnown : false
    readonly property string peerName: call ? call.peerName : ""
    readonly property bool showCode: calls.live && call && call.safetyCode !== ""
    // The audio stage's column, the safety card's width.
    readonly property real stageWidth: Math.min(width - 32, 460)
    // The quality details open under their indicator where that corner has room for them
    // beside the stage's column and above the controls; elsewhere they open in the stage,
    // under the safety card, so that they never cover the card, the code or the controls.
    readonly property bool qualityBeside: (width - stageWidth) / 2 >= qualityOverlay.panelWidth + 2 * qualityOverlay.panelMargin
                                          && qualityOverlay.cornerBottom + 16 <= controls.y
    // The audio stage's place for the details (set by the stage while it is shown).
    property Item qualityDock: null

    // The keyboard in a call (the same keys as the desktop messengers people know): M the
    // microphone, V the camera, Ctrl+D hangs up or declines, Ctrl+Shift+A answers,
    // Ctrl+Shift+D declines; Escape closes an ended call.
    Shortcut {
        sequence: "M"
        enabled: !page.calls.ended && !page.calls.incomingRinging
        onActivated: page.calls.toggleMicrophone()
    }
    Shortcut {
        sequence: "V"
        enabled: !page.calls.ended && !page.calls.incomingRinging && page.call !== null && page.call.video
        onActivated: page.calls.toggleCamera()
    }
    Shortcut {
        sequence: "Ctrl+D"
        enabled: !page.calls.ended
        onActivated: page.calls.incomingRinging ? page.calls.decline() : page.calls.hangUp()
    }
    Shortcut {
        sequence: "Ctrl+Shift+A"
        enabled: page.calls.incomingRinging
        onActivated: page.calls.accept()
    }
    Shortcut {
        sequence: "Ctrl+Shift+D"
        enabled: page.calls.incomingRinging
        onActivated: page.calls.decline()
    }
    Shortcut {
        sequences: ["Esc", "Return", "Enter"]
        enabled: page.calls.ended
        onActivated: page.calls.dismissEndedCall()
    }

    // 1. The stage.
    Loader {
        anchors.fill: parent
        sourceComponent: page.calls.showVideo ? videoStage : audioStage
    }

    // The engine finds the ids of this file inside a Component; qmllint of Qt 6.4 does not look
    // past the Component, so its "unqualified access" is switched off for the block.
    // qmllint disable unqualified
    Component {
        id: audioStage
        Item {
            objectName: "audioStage"
            // Above the controls, scrolling when the window is too short for the whole stage.
            // Below the safety code's chip, so nothing scrolls under it; in a short window a
            // smaller avatar and tighter spacing keep the whole safety card in sight.
            Flickable {
                id: stageArea
                objectName: "audioStageArea"
                readonly property bool compact: height < 480
                anchors.fill: parent
                anchors.topMargin: page.showCode ? 56 : 0
                anchors.bottomMargin: controls.height + controls.anchors.bottomMargin + 16
                clip: true
                contentHeight: Math.max(height, stage.implicitHeight + (page.showCode ? 16 : 96))
                // The details open in the stage: scrolled into sight whole (their top first
                // where the stage is too short for them), the card above them. The column
                // places them when it is next laid out, which grows the content.
                onContentHeightChanged: if (qualityDock.visible) showQualityLater.restart()
                Timer { id: showQualityLater; interval: 0; onTriggered: stageArea.showQuality() }
                function showQuality() {
                    const top = stage.y + qualityDock.y
                    const bottom = top + qualityDock.height + 16
                    contentY = Math.max(0, Math.min(contentHeight - height, Math.min(top - 8, bottom - height)))
                }
                ColumnLayout {
                    id: stage
                    width: page.stageWidth
                    x: (parent.width - width) / 2
                    y: Math.max(page.showCode ? 8 : 64, (parent.height - implicitHeight) / 2)
                    spacing: stageArea.compact ? 8 : 12

                    Rectangle {
                        readonly property int size: stageArea.compact ? 56 : 108
                        width: size; height: size; radius: size / 2
                        color: Theme.primaryContainer
                        Layout.alignment: Qt.AlignHCenter
                        Label {
                            objectName: "avatarInitial"
                            visible: page.known
                            anchors.centerIn: parent
                            text: page.peerName.length > 0 ? page.peerName.charAt(0).toUpperCase() : "?"
                            font.pixelSize: parent.size * 0.4
                            color: Theme.onPrimaryContainer
                        }
                        GlyphIcon {
                            visible: !page.known
                            anchors.centerIn: parent
                            glyph: "person_outline"
                            size: 56
                            color: Theme.onPrimaryContainer
                        }
                    }
                    Label {
                        objectName: "peerName"
                        text: page.known ? page.peerName : "Неизвестный собеседник"
                        font.pixelSize: 26
                        color: Theme.onSurface
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "unknownWarning"
                        visible: !page.known
                        text: "Этого ключа нет в ваших контактах"
                        color: Theme.error
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                    }
                    Label {
                        objectName: "unknownFingerprint"
                        visible: !page.known
                        text: page.peerName
                        font.family: "monospace"
                        font.pixelSize: 12
                        color: Theme.onSurfaceVariant
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WrapAnywhere
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "statusLine"
                        text: page.calls.statusLine
                        color: Theme.onSurfaceVariant
                        font.pixelSize: 16
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                    }
                    SafetyCard {
                        visible: page.showCode
                        Layout.fillWidth: true
                        Layout.topMargin: stageArea.compact ? 4 : 16
                    }
                    // The quality details' place when the corner has no room for them.
                    Item {
                        id: qualityDock
                        objectName: "qualityDock"
                        visible: qualityOverlay.dock === qualityDock && qualityOverlay.panelShown
                        implicitHeight: qualityOverlay.panel.implicitHeight
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        onVisibleChanged: if (visible) showQualityLater.restart()
                        Component.onCompleted: page.qualityDock = qualityDock
                        Component.onDestruction: if (page.qualityDock === qualityDock) page.qualityDock = null
                    }
                }
            }
        }
    }

    Component {
        id: videoStage
        Item {
            objectName: "videoStage"
            VideoSlot {
                objectName: "remoteVideo"
                anchors.fill: parent
                visible: page.calls.hasEngine
                renderer: page.calls.remoteRenderer
                mirrored: false
                // The peer's camera is off: who it is, never its last picture.
                paused: page.call !== null && !page.call.peerCameraOn

                Column {
                    anchors.centerIn: parent
                    spacing: 12
                    Rectangle {
                        width: 108; height: 108; radius: 54
                        color: Theme.primaryContainer
                        anchors.horizontalCenter: parent.horizontalCenter
                        Label {
                            anchors.centerIn: parent
                            text: page.known ? (page.peerName.length > 0 ? page.peerName.charAt(0).toUpperCase() : "?") : ""
                            font.pixelSize: 44
                            color: Theme.onPrimaryContainer
                        }
                        GlyphIcon {
                            visible: !page.known
                            anchors.centerIn: parent
                            glyph: "person_outline"
                            size: 56
                            color: Theme.onPrimaryContainer
                        }
                    }
                    Label {
                        text: page.known ? page.peerName : "Неизвестный собеседник"
                        font.pixelSize: 22
                        color: "white"
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                    Label {
                        text: page.calls.statusLine
                        color: "#DDDDDD"
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                    Label {
                        objectName: "peerCameraOff"
                        visible: page.call !== null && !page.call.peerCameraOn
                        text: "Камера выключена"
                        color: "#DDDDDD"
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
            }
            VideoSlot {
                objectName: "localPreview"
                visible: page.calls.hasEngine
                width: 108; height: 160
                anchors.top: parent.top
                anchors.topMargin: 64
                anchors.right: parent.right
                anchors.rightMargin: 16
                renderer: page.calls.localRenderer
                mirrored: true
                radius: 12
                // Our camera is off: the preview says so instead of holding the last picture.
                paused: page.call !== null && !page.call.cameraOn

                GlyphIcon {
                    objectName: "cameraOffPreview"
                    visible: page.call !== null && !page.call.cameraOn
                    anchors.centerIn: parent
                    glyph: "videocam_off"
                    size: 32
                    color: "#DDDDDD"
                }
            }
        }
    }

    // Over video the controls sit on a soft shade, so their labels stay readable on bright
    // pictures.
    Rectangle {
        visible: page.calls.showVideo && page.calls.hasEngine
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: controls.height + 96
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#00000000" }
            GradientStop { position: 1.0; color: "#B3000000" }
        }
    }
    // qmllint enable unqualified

    // 2. The controls along the bottom edge.
    // Grouped in the middle, however wide the window is.
    ColumnLayout {
        id: controls
        objectName: "controls"
        width: Math.min(parent.width, 480)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 32
        spacing: 24

        // Ended: "Закрыть" under the stage, whose status line says how the call ended.
        FilledButton {
            objectName: "closeCall"
            visible: page.calls.ended
            text: "Закрыть"
            Layout.alignment: Qt.AlignHCenter
            onClicked: page.calls.dismissEndedCall()
        }

        // Incoming and ringing: accept and decline.
        RowLayout {
            objectName: "answerRow"
            visible: !page.calls.ended && page.calls.incomingRinging
            Layout.fillWidth: true
            // Room for the labels under the buttons.
            Layout.bottomMargin: 28
            Item { Layout.fillWidth: true }
            CallButton { overVideo: page.overVideo; objectName: "acceptButton"; glyph: "phone"; fill: "#2E7D32"; label: "Ответить"; onClicked: page.calls.accept() }
            Item { Layout.fillWidth: true }
            CallButton { overVideo: page.overVideo; objectName: "declineButton"; glyph: "call_end"; fill: "#C62828"; label: "Отклонить"; onClicked: page.calls.decline() }
            Item { Layout.fillWidth: true }
        }

        // Otherwise: the control row and the hang-up button.
        RowLayout {
            objectName: "controlRow"
            visible: !page.calls.ended && !page.calls.incomingRinging
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Item { Layout.fillWidth: true }
            RoundControl {
                overVideo: page.overVideo
                objectName: "micControl"
                label: "Микрофон"
                glyph: page.call && !page.call.microphoneOn ? "mic_off" : "mic"
                active: page.call ? !page.call.microphoneOn : false
                onClicked: page.calls.toggleMicrophone()
            }
            Item { Layout.fillWidth: true; visible: cameraControl.visible }
            RoundControl {
                overVideo: page.overVideo
                id: cameraControl
                objectName: "cameraControl"
                visible: page.call ? page.call.video : false
                label: "Камера"
                glyph: page.call && !page.call.cameraOn ? "videocam_off" : "videocam"
                active: page.call ? !page.call.cameraOn : false
                onClicked: page.calls.toggleCamera()
            }
            Item { Layout.fillWidth: true; visible: switchControl.visible }
            RoundControl {
                overVideo: page.overVideo
                id: switchControl
                objectName: "switchControl"
                visible: page.call ? page.call.video : false
                label: "Переключить"
                glyph: "cameraswitch"
                active: false
                onClicked: page.calls.switchCamera()
            }
            Item { Layout.fillWidth: true; visible: screenControl.visible }
            RoundControl {
                overVideo: page.overVideo
                id: screenControl
                objectName: "screenControl"
                visible: screenSharing.available && page.calls.live
                label: screenSharing.sharing ? "Остановить показ" : "Показать экран"
                glyph: screenSharing.sharing ? "stop_screen_share" : "screen_share"
                active: screenSharing.sharing
                onClicked: {
                    if (screenSharing.sharing)
                        screenSharing.stop()
                    else if (screenSharing.pickerNeeded)
                        screenPicker.open()
                    else
                        screenSharing.shareFromPortal()
                }
            }
            Item { Layout.fillWidth: true }
            RoundControl {
                overVideo: page.overVideo
                objectName: "speakerControl"
                label: "Динамик"
                glyph: page.call && page.call.speakerOn ? "volume_up" : "volume_down"
                active: page.call ? page.call.speakerOn : false
                onClicked: page.calls.toggleSpeaker()
            }
            Item { Layout.fillWidth: true }
        }
        CallButton {
            overVideo: page.overVideo
            objectName: "hangUpButton"
            visible: !page.calls.ended && !page.calls.incomingRinging
            glyph: "call_end"
            fill: "#C62828"
            Accessible.name: "Завершить звонок"
            Layout.alignment: Qt.AlignHCenter
            onClicked: page.calls.hangUp()
        }
    }

    // 3. The safety badge at the top.
    Rectangle {
        objectName: "safetyBadge"
        visible: page.showCode
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 12
        height: 32
        width: badgeRow.implicitWidth + 28
        radius: 16
        color: "#CC202020"
        Row {
            id: badgeRow
            anchors.centerIn: parent
            spacing: 6
            GlyphIcon { glyph: "lock"; size: 16; color: "white"; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "safetyBadgeCode"
                text: page.call ? page.call.safetyCode : ""
                font.family: "monospace"
                font.letterSpacing: 2
                font.pixelSize: 14
                color: "white"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    // Showing the screen: the picker, and the mark while it is shown.
    ScreenSharing {
        id: screenSharing
        objectName: "screenSharing"
        controller: page.calls.controller
    }
    ScreenPicker {
        id: screenPicker
        sharing: screenSharing
    }
    ScreenShareMark {
        sharing: screenSharing
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        // Under the safety badge, which keeps its place at the top.
        anchors.topMargin: page.showCode ? 12 + 32 + 8 : 12
        z: 2
    }

    // 4. How the call is doing: the quality indicator, its details on demand.
    QualityOverlay {
        id: qualityOverlay
        anchors.fill: parent
        dock: page.qualityBeside ? null : page.qualityDock
        // Docked in a short stage the plots are lower, so that the whole panel fits.
        compact: dock !== null && page.height < 720
        z: 1
        calls: page.calls
        overVideo: page.overVideo
    }

    GlyphButton {
        objectName: "fillWindowButton"
        visible: page.canFillWindow && page.calls.showVideo
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 8
        z: 1
        glyph: page.fillsWindow ? "close_fullscreen" : "open_in_full"
        tip: page.fillsWindow ? "Вернуть список контактов" : "Во всё окно"
        tint: page.overVideo ? "white" : Theme.onSurface
        onClicked: page.fillWindowRequested(!page.fillsWindow)
    }

    // The card is one of this file's inline components and finds the page by its id; qmllint
    // of Qt 6.4 does not follow ids into a component.
    // qmllint disable unqualified
    component SafetyCard: Rectangle {
        id: card
        readonly property bool verified: {
            const revision = page.contacts ? page.contacts.revision : 0
            return page.contacts && page.call ? page.contacts.isVerified(page.call.peerAddress) : false
        }
        objectName: "safetyCard"
        radius: 16
        color: Theme.surfaceContainerHigh
        implicitHeight: cardColumn.implicitHeight + 32
        ColumnLayout {
            id: cardColumn
            x: 16; y: 16
            width: parent.width - 32
            spacing: 8
            Label { text: "Контрольный код"; color: Theme.onSurfaceVariant; font.pixelSize: 13; Layout.alignment: Qt.AlignHCenter }
            Text {
                objectName: "safetyCode"
                text: page.call ? page.call.safetyCode : ""
                font.family: "monospace"
                font.pixelSize: 30
                font.letterSpacing: 6
                color: Theme.onSurface
                Layout.alignment: Qt.AlignHCenter
            }
            Row {
                objectName: "codeVerified"
                visible: card.verified
                spacing: 6
                Layout.alignment: Qt.AlignHCenter
                GlyphIcon { glyph: "verified"; size: 18; color: Theme.primary; anchors.verticalCenter: parent.verticalCenter }
                Label { text: "Код уже сверяли"; color: Theme.onSurface; anchors.verticalCenter: parent.verticalCenter }
            }
            Label {
                objectName: "codeHint"
                visible: !card.verified
                text: "Продиктуйте эти цифры друг другу. Совпали — посередине никого нет."
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Button {
                objectName: "codeMatches"
                visible: !card.verified
                text: "Код совпал"
                flat: true
                font.capitalization: Font.MixedCase
                Layout.alignment: Qt.AlignHCenter
                onClicked: page.calls.confirmSafetyCode()
            }
        }
    }
    // qmllint enable unqualified

    component RoundControl: Column {
        id: control
        property string label
        property string glyph
        property bool active
        // Over video: light on translucent discs.
        property bool overVideo
        signal clicked()
        spacing: 6
        // Highlighted: inverted, a dark icon on a light disc. Over video light on translucent
        // discs, on the surface the theme's own tones.
        readonly property color ink: control.overVideo ? "white" : Theme.onSurface
        AbstractButton {
            id: roundButton
            width: 52; height: 52
            anchors.horizontalCenter: parent.horizontalCenter
            Accessible.name: control.label
            FocusRing { radius: 29 }
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            background: Rectangle {
                radius: 26
                color: control.active ? control.ink : control.overVideo ? "#33FFFFFF" : Theme.surfaceContainerHighest
            }
            contentItem: GlyphIcon {
                glyph: control.glyph
                color: !control.active ? control.ink : control.overVideo ? "#111111" : Theme.surface
            }
            onClicked: control.clicked()
        }
        Label {
            text: control.label
            color: control.ink
            font.pixelSize: 12
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }

    component CallButton: AbstractButton {
        id: callButton
        property string glyph
        property color fill
        // Shown under the circle when set.
        property string label
        property bool overVideo
        implicitWidth: 72
        implicitHeight: 72
        Accessible.name: label
        background: Rectangle { radius: 36; color: callButton.fill }
        FocusRing { radius: 39 }
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        contentItem: GlyphIcon { glyph: callButton.glyph; size: 30; color: "white" }
        Label {
            objectName: callButton.objectName + "Label"
            visible: callButton.label !== ""
            text: callButton.label
            color: callButton.overVideo ? "white" : Theme.onSurface
            font.pixelSize: 13
            anchors.top: parent.bottom
            anchors.topMargin: 8
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }
}
