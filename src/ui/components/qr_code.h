// QR codes: drawn with libqrencode for the identity and transfer screens, read with ZXing-cpp
// from camera frames by the scanner.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

// The modules of the QR code of the text (UTF-8, error correction level M) as a black-on-white
// image, one pixel per module, with a quiet zone of four modules. A null image when the text
// does not fit into a QR code.
QImage qrCodeImage(const QString& text);

// The texts of every QR code found anywhere in the picture, in the order the reader reports
// them. Codes without text are left out. The reader is a module opened on the first call
// (ui/components/qr_reader.h); ModuleMissing (ui/shell/modules.h) when it cannot be opened.
QStringList readQrCodes(const QImage& picture);
// Why pictures cannot be read (the user's sentence), "" when the reader module opens.
QString qrReaderProblem();

// A QR code of `text` scaled to the item without smoothing; white where there is no module.
// Each module is the same whole number of pixels, as large as the item allows; an item whose
// side is a multiple of `moduleCount` is filled exactly.
class QrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // Modules across, the quiet zone included (0 without a code).
    Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)

public:
    explicit QrCode(QQuickItem* parent = nullptr);

    const QString& text() const { return _text; }
    int moduleCount() const { return _modules.width(); }
    void setText(const QString& text);
    void paint(QPainter* painter) override;

signals:
    void textChanged();

private:
    QString _text;
    QImage _modules;
};


} // namespace tarvelo
