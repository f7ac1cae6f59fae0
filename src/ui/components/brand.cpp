#include "ui/components/brand.h"

#include "ui/theme/icon_font.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>

#include <algorithm>

namespace tarvelo {

namespace {

// A rectangle whose corners each have their own radius (0 for a square corner).
QPainterPath roundedRect(const QRectF& r, qreal topLeft, qreal topRight, qreal bottomRight, qreal bottomLeft)
{
    QPainterPath path;
    path.moveTo(r.left() + topLeft, r.top());
    path.lineTo(r.right() - topRight, r.top());
    if (topRight > 0)
        path.arcTo(QRectF(r.right() - 2 * topRight, r.top(), 2 * topRight, 2 * topRight), 90, -90);
    path.lineTo(r.right(), r.bottom() - bottomRight);
    if (bottomRight > 0)
        path.arcTo(QRectF(r.right() - 2 * bottomRight, r.bottom() - 2 * bottomRight, 2 * bottomRight, 2 * bottomRight), 0, -90);
    path.lineTo(r.left() + bottomLeft, r.bottom());
    if (bottomLeft > 0)
        path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft), 270, -90);
    path.lineTo(r.left(), r.top() + topLeft);
    if (topLeft > 0)
        path.arcTo(QRectF(r.left(), r.top(), 2 * topLeft, 2 * topLeft), 180, -90);
    path.closeSubpath();
    return path;
}

// The "call" icon (a telephone handset). Flutter's build of the Material Icons font numbers it
// 0xE126; Google's Material Icons font, which we ship, has it at 0xE0B0 and nothing at 0xE126.
constexpr char32_t markGlyph = 0xE0B0;
constexpr qreal glyphSize = 9.192;

} // namespace

void paintOstraneMark(QPainter& painter, QSizeF canvas)
{
    const qreal u = std::min(canvas.width(), canvas.height()) / 24.0;
    if (u <= 0)
        return;
    const qreal bigRadius = 2.727 * u;
    const qreal smallRadius = 2 * u;
    const auto rect = [u](qreal left, qreal top, qreal right, qreal bottom) {
        return QRectF(QPointF(left * u, top * u), QPointF(right * u, bottom * u));
    };

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    painter.fillPath(roundedRect(rect(2, 2, 12, 12), bigRadius, bigRadius, 0, bigRadius), QColor(0x05, 0x2C, 0x91));
    painter.fillPath(roundedRect(rect(15, 2, 22, 9), smallRadius, smallRadius, smallRadius, smallRadius),
                     QColor(0xEF, 0x07, 0x1C));
    painter.fillPath(roundedRect(rect(2, 15, 9, 22), smallRadius, smallRadius, smallRadius, smallRadius),
                     QColor(0x03, 0x42, 0xBD));
    const QRectF last = rect(12, 12, 22, 22);
    QLinearGradient gradient(QPointF(last.left(), last.center().y()), QPointF(last.right(), last.center().y()));
    gradient.setColorAt(0.0, QColor(0x86, 0x1E, 0x79));
    gradient.setColorAt(0.5, QColor(0xCC, 0x11, 0x3E));
    gradient.setColorAt(1.0, QColor(0xEC, 0x09, 0x1B));
    painter.fillPath(roundedRect(last, 0, bigRadius, bigRadius, bigRadius), gradient);

    // The glyph's line box is exactly one font size tall, shared between ascent and descent in
    // the font's own proportion; its top-left corner sits at the same offset on both axes.
    QRawFont font = QRawFont::fromFont(QFont(materialIconsFamily()));
    if (font.isValid()) {
        font.setPixelSize(glyphSize * u);
        const QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUcs4(&markGlyph, 1));
        if (!glyphs.isEmpty() && glyphs.first() != 0) {
            const qreal origin = (13.55 - glyphSize * 3 / 24) * u;
            const qreal ascent = font.ascent();
            const qreal descent = font.descent();
            const qreal baseline = origin + glyphSize * u * ascent / (ascent + descent);
            QPainterPath glyph = font.pathForGlyph(glyphs.first());
            painter.fillPath(glyph.translated(origin, baseline), Qt::white);
        }
    }
    painter.restore();
}

OstraneMark::OstraneMark(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setImplicitSize(_size, _size);
}

void OstraneMark::setMarkSize(qreal size)
{
    if (qFuzzyCompare(size, _size))
        return;
    _size = size;
    setImplicitSize(size, size);
    update();
    emit markSizeChanged();
}

void OstraneMark::paint(QPainter* painter) { paintOstraneMark(*painter, size()); }

} // namespace tarvelo
