#include "ui/theme/icon_font.h"

#include <QByteArray>
#include <QFontDatabase>
#include <QResource>
#include <QStringList>

namespace tarvelo {

namespace {

// The font's bytes where the executable holds them, not copied: registered from memory, every
// face FreeType opens on it reads this buffer, and only the pages it reads become resident. A
// font added by its resource path is instead read whole onto the heap again for each thread that
// opens a face on it (the layout thread, and the render thread rasterizing its glyphs: three
// copies of ~0.5 MiB). The resource is stored uncompressed for this (src/ui/CMakeLists.txt).
QByteArray iconFontData()
{
    const QResource resource(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
    if (!resource.isValid())
        return {};
    if (resource.compressionAlgorithm() == QResource::NoCompression)
        return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), resource.size());
    return resource.uncompressedData();
}

} // namespace

QString materialIconsFamily()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFontFromData(iconFontData());
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

} // namespace tarvelo
