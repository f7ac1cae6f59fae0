// The maker's brand mark: four tiles with a glyph, painted from a fixed geometry.
#pragma once

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace tarvelo {

// Paints the mark into a canvas of the given size: one unit u is the shorter side / 24, and the
// 24 x 24 unit mark sits in the top-left corner; the rest of a longer canvas stays untouched.
void paintOstraneMark(QPainter& painter, QSizeF canvas);

// The mark as a QML item: a square of `size` x `size` logical pixels.
class OstraneMark : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal size READ markSize WRITE setMarkSize NOTIFY markSizeChanged)

public:
    explicit OstraneMark(QQuickItem* parent = nullptr);

    qreal markSize() const { return _size; }
    void setMarkSize(qreal size);

    void paint(QPainter* painter) override;

signals:
    void markSizeChanged();

private:
    qreal _size = 24;
};

} // namespace tarvelo
