import QtQuick
import QtQuick.Controls
import Tarvelo

// Two series over the same time slots, newest at the right edge, on a scale that grows with
// the larger of them (never below `floor`); the top value is written in the corner.
Item {
    id: plot

    property list<real> first
    property list<real> second
    property int slots: 60
    property real floor: 1
    property color firstColor: Theme.primary
    property color secondColor: Theme.tertiary

    // The scale's top: 1, 2 or 5 times a power of ten, at or above every value shown.
    readonly property real scaleTop: {
        let peak = plot.floor
        for (const value of plot.first) peak = Math.max(peak, value)
        for (const value of plot.second) peak = Math.max(peak, value)
        const power = Math.pow(10, Math.floor(Math.log10(peak)))
        for (const step of [1, 2, 5, 10])
            if (step * power >= peak)
                return step * power
        return peak
    }

    Accessible.role: Accessible.Graphic

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Theme.surfaceContainer
    }

    Canvas {
        id: canvas
        objectName: "plotCanvas"
        anchors.fill: parent
        anchors.margins: 6
        renderStrategy: Canvas.Immediate
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = Theme.outlineVariant
            ctx.lineWidth = 1
            for (const share of [0.5, 1]) {
                const y = Math.round(height * (1 - share)) + 0.5
                ctx.beginPath()
                ctx.moveTo(0, y)
                ctx.lineTo(width, y)
                ctx.stroke()
            }
            const draw = (values, tone) => {
                if (values.length < 1)
                    return
                const step = width / Math.max(1, plot.slots - 1)
                const x0 = width - (values.length - 1) * step
                ctx.strokeStyle = tone
                ctx.lineWidth = 2
                ctx.lineJoin = "round"
                ctx.beginPath()
                for (let i = 0; i < values.length; ++i) {
                    const x = x0 + i * step
                    const y = height - Math.min(1, values[i] / plot.scaleTop) * (height - 2) - 1
                    if (i === 0)
                        ctx.moveTo(x, y)
                    else
                        ctx.lineTo(x, y)
                }
                ctx.stroke()
            }
            draw(plot.second, plot.secondColor)
            draw(plot.first, plot.firstColor)
        }
    }
    onFirstChanged: canvas.requestPaint()
    onSecondChanged: canvas.requestPaint()
    onScaleTopChanged: canvas.requestPaint()

    Label {
        objectName: "plotTop"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.margins: 6
        text: plot.scaleTop.toLocaleString(Qt.locale("ru_RU"), "f", 0)
        color: Theme.onSurfaceVariant
        font.pixelSize: 10
    }
}
