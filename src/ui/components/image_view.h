#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

// A picture held in memory, drawn to fit the item (the screen picker's thumbnails).
class ImageView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A QImage (as a variant: QML knows the type only so).
    Q_PROPERTY(QVariant image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY imageChanged)
    Q_PROPERTY(QSize imageSize READ imageSize NOTIFY imageChanged)

public:
    explicit ImageView(QQuickItem* parent = nullptr);
    QVariant image() const { return _image; }
    void setImage(const QVariant& image);
    bool empty() const { return _image.isNull(); }
    QSize imageSize() const { return _image.size(); }
    void paint(QPainter* painter) override;

signals:
    void imageChanged();

private:
    QImage _image;
};

} // namespace tarvelo
