/*
 * Paints a QImage handed over from QML: setImage() stores it and schedules the repaint in which
 * paint() fits it to the item.
 */
#include "image_view.h"

#include <QPainter>

namespace tarvelo {

ImageView::ImageView(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void ImageView::setImage(const QVariant& value)
{
    const QImage image = value.value<QImage>();
    // Copies sharing the same pixels have equal keys, as do two null images, so setting them again
    // causes no signal or repaint.
    if (image.cacheKey() == _image.cacheKey())
        return;
    _image = image;
    emit imageChanged();
    update();
}

void ImageView::paint(QPainter* painter)
{
    if (_image.isNull())
        return;
    // Fitted and centred, its proportions kept.
    const QSizeF size = QSizeF(_image.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    const QRectF box(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(box, _image);
}

} // namespace tarvelo
