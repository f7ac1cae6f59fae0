/*
 * Finds QR codes in a picture with ZXing-cpp and exports that function, with a version number,
 * through one C entry point.
 */
#include "ui/components/qr_reader.h"

#include <QtGlobal>

#include <ZXing/ReadBarcode.h>

namespace {

QStringList readCodes(const QImage& picture)
{
    if (picture.isNull())
        return {};
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    // The view borrows the pixels of `gray`, which must outlive the reading. The row length is
    // passed because QImage pads rows to four bytes: 29 pixels take 32.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    QStringList texts;
    for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid())
            continue;
        const QString text = QString::fromStdString(result.text());
        if (!text.isEmpty())
            texts << text;
    }
    return texts;
}

constexpr tarvelo::QrReaderModule module{tarvelo::qrReaderModuleVersion, &readCodes};

} // namespace

// The table has static storage, so the caller must not free it.
extern "C" Q_DECL_EXPORT const tarvelo::QrReaderModule* tarvelo_qr_reader_module()
{
    return &module;
}
