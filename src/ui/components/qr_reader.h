// The QR reader module (libtarvelo-qr-reader.so): ZXing-cpp, opened when the first picture is
// read, so that a start without the scanner does not map it.
#pragma once

#include <QImage>
#include <QStringList>

namespace tarvelo {

// Changes whenever the table below does: a module of another build is not used.
inline constexpr int qrReaderModuleVersion = 1;

struct QrReaderModule {
    int version;
    // What readQrCodes() returns (ui/components/qr_code.h).
    QStringList (*read)(const QImage& picture);
};

} // namespace tarvelo

// The module's one exported symbol.
extern "C" const tarvelo::QrReaderModule* tarvelo_qr_reader_module();
