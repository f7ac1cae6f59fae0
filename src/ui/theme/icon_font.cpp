/*
 * Registers the embedded icon font with Qt once and hands out its family name.
 */
#include "ui/theme/icon_font.h"

#include <QFontDatabase>
#include <QStringList>

namespace tarvelo {

QString materialIconsFamily()
{
    // Runs once; a failed load is kept as well, without a retry.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

} // namespace tarvelo
