pragma Singleton
import QtQuick

// Code points of the Material Icons font used by the screens.
QtObject {
    readonly property int phone: 0xe0cd
    readonly property int videocam: 0xe04b
    readonly property int videocamOff: 0xe04c
    readonly property int mic: 0xe029
    readonly property int micOff: 0xe02b
    readonly property int volumeUp: 0xe050
    readonly property int volumeDown: 0xe04d
    readonly property int cameraSwitch: 0xefeb
    readonly property int callEnd: 0xe0b1
    readonly property int history: 0xe889
    readonly property int qrCode: 0xef6b
    readonly property int settings: 0xe8b8
    readonly property int personAdd: 0xe7fe
    readonly property int personOutline: 0xe7ff
    readonly property int lock: 0xe897
    readonly property int verified: 0xef76
    readonly property int shieldCheck: 0xf013
    readonly property int shieldWarning: 0xf014
    readonly property int shieldOutline: 0xe9e0
    readonly property int warning: 0xe002
    readonly property int chevronRight: 0xe5cc
    readonly property int deleteIcon: 0xe872
    readonly property int callMissed: 0xe0b4
    readonly property int callMissedOutgoing: 0xe0e4
    readonly property int callReceived: 0xe0b5
    readonly property int callMade: 0xe0b2
    readonly property int download: 0xf090
    readonly property int arrowBack: 0xe5c4
}
