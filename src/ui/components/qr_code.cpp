/*
 * Turns text into a QR image with libqrencode, shows it in the QrCode item, and reads codes from
 * pictures through a separately loaded module. Both reading functions go through qrReader(), which
 * opens the module and checks its version before its table is used.
 */
#include "ui/components/qr_code.h"

#include "ui/components/qr_reader.h"
#include "ui/shell/modules.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace tarvelo {

namespace {
constexpr int quietZone = 4;
} // namespace

QImage qrCodeImage(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library choose the smallest size that holds the bytes.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return {};
    const int width = code->width;
    QImage image(width + 2 * quietZone, width + 2 * quietZone, QImage::Format_Grayscale8);
    image.fill(255);
    // Only the lowest bit of a module's byte tells dark from light; the others describe its role
    // in the code.
    for (int y = 0; y < width; ++y) {
        uchar* line = image.scanLine(y + quietZone);
        for (int x = 0; x < width; ++x)
            if (code->data[y * width + x] & 1)
                line[x + quietZone] = 0;
    }
    return image;
}

namespace {

const QrReaderModule& qrReader()
{
    const QString title = QStringLiteral("Распознавание QR-кодов");
    using Entry = decltype(&tarvelo_qr_reader_module);
    const auto entry = reinterpret_cast<Entry>(moduleEntry(QStringLiteral("tarvelo-qr-reader"), "tarvelo_qr_reader_module", title));
    const QrReaderModule* module = entry();
    // The version is compared before `read` is touched, since a table of another build may be laid
    // out differently.
    if (!module || module->version != qrReaderModuleVersion)
        throw ModuleMissing(QStringLiteral("%1 недоступно: модуль приложения другой версии. Переустановите Tarvelo.").arg(title).toStdString());
    return *module;
}

} // namespace

QString qrReaderProblem()
{
    try {
        qrReader();
        return {};
    } catch (const ModuleMissing& missing) {
        return QString::fromUtf8(missing.what());
    }
}

QStringList readQrCodes(const QImage& picture)
{
    return qrReader().read(picture);
}

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setFillColor(Qt::white);
}

void QrCode::setText(const QString& text)
{
    if (text == _text)
        return;
    _text = text;
    // Encoded once per text change; paint() only scales the stored image.
    _modules = qrCodeImage(text);
    emit textChanged();
    update();
}

void QrCode::paint(QPainter* painter)
{
    if (_modules.isNull())
        return;
    // Whole pixels per module where the item allows it, so every module has the same size.
    const qreal side = qMin(width(), height());
    // With a side of 100 and 29 modules, each takes 3 pixels: 87 are drawn, with a margin of 6.5
    // on both sides. A side below 29 falls back to a fraction.
    const qreal perModule = side >= _modules.width() ? qFloor(side / _modules.width()) : side / _modules.width();
    const qreal drawn = perModule * _modules.width();
    const QRectF target((width() - drawn) / 2, (height() - drawn) / 2, drawn, drawn);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(target, _modules);
}

} // namespace tarvelo
