#include "ui/theme/theme.h"

#include "ui/theme/icon_font.h"

#include <QQuickStyle>

namespace tarvelo {

ThemeData buildTheme(Brightness brightness)
{
    const bool dark = brightness == Brightness::dark;
    color::ColorScheme colors = color::fidelityScheme(brandSeed, dark);
    const color::ColorScheme accent = color::fidelityScheme(brandAccentSeed, dark);
    // The red seed lends its primary family to the tertiary roles. Our schemes always carry
    // container roles, so the fallback to primary / on-primary never applies here.
    colors.tertiary = accent.primary;
    colors.onTertiary = accent.onPrimary;
    colors.tertiaryContainer = accent.primaryContainer;
    colors.onTertiaryContainer = accent.onPrimaryContainer;

    ThemeData theme{brightness, colors, colors.surface, colors.surface};
    return theme;
}

const ThemeData& appTheme()
{
    static const ThemeData theme = buildTheme(Brightness::dark);
    return theme;
}

void installTheme()
{
    const ThemeData& theme = appTheme();
    const auto name = [](QRgb argb) { return QColor::fromRgb(argb).name(QColor::HexRgb).toLatin1(); };
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // The Material style reads its application-wide defaults from these variables when it loads.
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", theme.brightness == Brightness::dark ? "Dark" : "Light");
    qputenv("QT_QUICK_CONTROLS_MATERIAL_PRIMARY", name(theme.colors.primary));
    qputenv("QT_QUICK_CONTROLS_MATERIAL_ACCENT", name(theme.colors.primary));
    qputenv("QT_QUICK_CONTROLS_MATERIAL_BACKGROUND", name(theme.colors.surface));
    qputenv("QT_QUICK_CONTROLS_MATERIAL_FOREGROUND", name(theme.colors.onSurface));
}

Theme::Theme(QObject* parent)
    : QObject(parent)
    , _data(appTheme())
{
}

QString Theme::iconFontFamily() const { return materialIconsFamily(); }

} // namespace tarvelo
