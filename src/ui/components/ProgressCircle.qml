import QtQuick
import Tarvelo

// An indeterminate progress circle: a three-quarter arc that turns while `running`.
Item {
    id: circle

    property bool running: visible
    property color color: Theme.primary
    property real lineWidth: Math.max(2, width / 10)

    implicitWidth: 24
    implicitHeight: 24

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = circle.color
            ctx.lineWidth = circle.lineWidth
            ctx.lineCap = "round"
            const r = Math.min(width, height) / 2 - circle.lineWidth
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        Connections {
            target: circle
            function onColorChanged() { canvas.requestPaint() }
        }
    }

    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
        running: circle.running
    }
}
