// The application's theme: the Material 3 colour scheme of the brand seeds, the shapes and paddings
// that the screens share, and its installation into Qt Quick Controls' Material style.
#pragma once

#include "ui/theme/color_scheme.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

// buildTheme and installTheme compare only with dark, so a further value added here would be
// treated as light until both handle it.
enum class Brightness { light, dark };

// The two seeds of the brand: deep blue for the scheme, red for its tertiary colours.
inline constexpr QRgb brandSeed = 0xFF052C91;
// Opaque ARGB: alpha 0xFF, red 0xEF (239), green 0x07 (7), blue 0x1C (28). buildTheme derives a
// whole scheme from this seed but takes only four roles of its primary family; the rest of that
// scheme is dropped.
inline constexpr QRgb brandAccentSeed = 0xFFEF071C;

// An aggregate that buildTheme fills by position: brightness, colours, then the two backgrounds.
// These four must stay first and in this order; the backgrounds share a type, so swapping them
// would compile unnoticed. The members after them keep the defaults written here, so changing a
// default changes the theme of both brightnesses.
struct ThemeData {
    Brightness brightness;
    color::ColorScheme colors;
    // Copied from colors.surface when the theme is built, so changing colors afterwards leaves
    // both backgrounds as they were.
    QRgb pageBackground;     // the scheme's surface
    QRgb titleBarBackground; // the scheme's surface
    bool titleBarSurfaceTint = false;
    bool titleBarCentersTitle = false;
    double filledButtonRadius = 14;
    double listRowHorizontalPadding = 16;
    double listRowVerticalPadding = 0;
    bool material3 = true;
};

// The theme of one brightness: the fidelity scheme of the brand seed, whose tertiary roles are
// the primary roles of the accent seed's scheme.
ThemeData buildTheme(Brightness brightness);

// The theme the application shows: always the dark one, whatever the system prefers.
const ThemeData& appTheme();

// Selects the Material style of Qt Quick Controls with the application theme's colours (dark
// theme; primary and accent: the scheme's primary; background: surface; foreground: on-surface).
// Call before the first QML engine loads any control.
void installTheme();

// The application theme for QML: `Theme.primary`, `Theme.onSurface`, ... (every Material 3
// colour role), plus the shapes, paddings and text sizes shared by the screens.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
    Q_PROPERTY(QColor primaryContainer READ primaryContainer CONSTANT)
    Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer CONSTANT)
    Q_PROPERTY(QColor primaryFixed READ primaryFixed CONSTANT)
    Q_PROPERTY(QColor primaryFixedDim READ primaryFixedDim CONSTANT)
    Q_PROPERTY(QColor onPrimaryFixed READ onPrimaryFixed CONSTANT)
    Q_PROPERTY(QColor onPrimaryFixedVariant READ onPrimaryFixedVariant CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor onSecondary READ onSecondary CONSTANT)
    Q_PROPERTY(QColor secondaryContainer READ secondaryContainer CONSTANT)
    Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer CONSTANT)
    Q_PROPERTY(QColor secondaryFixed READ secondaryFixed CONSTANT)
    Q_PROPERTY(QColor secondaryFixedDim READ secondaryFixedDim CONSTANT)
    Q_PROPERTY(QColor onSecondaryFixed READ onSecondaryFixed CONSTANT)
    Q_PROPERTY(QColor onSecondaryFixedVariant READ onSecondaryFixedVariant CONSTANT)
    Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
    Q_PROPERTY(QColor onTertiary READ onTertiary CONSTANT)
    Q_PROPERTY(QColor tertiaryContainer READ tertiaryContainer CONSTANT)
    Q_PROPERTY(QColor onTertiaryContainer READ onTertiaryContainer CONSTANT)
    Q_PROPERTY(QColor tertiaryFixed READ tertiaryFixed CONSTANT)
    Q_PROPERTY(QColor tertiaryFixedDim READ tertiaryFixedDim CONSTANT)
    Q_PROPERTY(QColor onTertiaryFixed READ onTertiaryFixed CONSTANT)
    Q_PROPERTY(QColor onTertiaryFixedVariant READ onTertiaryFixedVariant CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor onError READ onError CONSTANT)
    Q_PROPERTY(QColor errorContainer READ errorContainer CONSTANT)
    Q_PROPERTY(QColor onErrorContainer READ onErrorContainer CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor onSurface READ onSurface CONSTANT)
    Q_PROPERTY(QColor surfaceDim READ surfaceDim CONSTANT)
    Q_PROPERTY(QColor surfaceBright READ surfaceBright CONSTANT)
    Q_PROPERTY(QColor surfaceContainerLowest READ surfaceContainerLowest CONSTANT)
    Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow CONSTANT)
    Q_PROPERTY(QColor surfaceContainer READ surfaceContainer CONSTANT)
    Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh CONSTANT)
    Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest CONSTANT)
    Q_PROPERTY(QColor surfaceVariant READ surfaceVariant CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor outline READ outline CONSTANT)
    Q_PROPERTY(QColor outlineVariant READ outlineVariant CONSTANT)
    Q_PROPERTY(QColor shadow READ shadow CONSTANT)
    Q_PROPERTY(QColor scrim READ scrim CONSTANT)
    Q_PROPERTY(QColor inverseSurface READ inverseSurface CONSTANT)
    Q_PROPERTY(QColor inverseOnSurface READ inverseOnSurface CONSTANT)
    Q_PROPERTY(QColor inversePrimary READ inversePrimary CONSTANT)
    Q_PROPERTY(QColor surfaceTint READ surfaceTint CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor onBackground READ onBackground CONSTANT)
    Q_PROPERTY(bool dark READ dark CONSTANT)
    Q_PROPERTY(QColor pageBackground READ pageBackground CONSTANT)
    Q_PROPERTY(QColor titleBarBackground READ titleBarBackground CONSTANT)
    Q_PROPERTY(qreal buttonRadius READ buttonRadius CONSTANT)
    Q_PROPERTY(qreal listRowHorizontalPadding READ listRowHorizontalPadding CONSTANT)
    Q_PROPERTY(qreal listRowVerticalPadding READ listRowVerticalPadding CONSTANT)
    Q_PROPERTY(qreal titleMediumSize READ titleMediumSize CONSTANT)
    Q_PROPERTY(qreal titleMediumLetterSpacing READ titleMediumLetterSpacing CONSTANT)
    Q_PROPERTY(int titleMediumWeight READ titleMediumWeight CONSTANT)
    Q_PROPERTY(QString iconFontFamily READ iconFontFamily CONSTANT)
    // The widest a column of text, fields and cards grows in a wide window.
    Q_PROPERTY(qreal readableWidth READ readableWidth CONSTANT)

public:
    // QML_SINGLETON without a static create function needs a constructor callable without
    // arguments, which the default parent provides. It binds _data to appTheme(), which builds the
    // colours only if no earlier call, such as the one in installTheme, has done so.
    explicit Theme(QObject* parent = nullptr);

    // The colour getters share one pattern: read a role from the shared theme and turn its QRgb
    // into a QColor. QColor::fromRgb ignores the alpha byte, so the result is opaque whatever the
    // scheme holds. installTheme passes this role to the Material style as both primary and
    // accent, so stock controls match screens that use Theme.primary. A new role needs a getter
    // here and a Q_PROPERTY line above.
    QColor primary() const { return QColor::fromRgb(_data.colors.primary); }
    QColor onPrimary() const { return QColor::fromRgb(_data.colors.onPrimary); }
    QColor primaryContainer() const { return QColor::fromRgb(_data.colors.primaryContainer); }
    QColor onPrimaryContainer() const { return QColor::fromRgb(_data.colors.onPrimaryContainer); }
    QColor primaryFixed() const { return QColor::fromRgb(_data.colors.primaryFixed); }
    QColor primaryFixedDim() const { return QColor::fromRgb(_data.colors.primaryFixedDim); }
    QColor onPrimaryFixed() const { return QColor::fromRgb(_data.colors.onPrimaryFixed); }
    QColor onPrimaryFixedVariant() const { return QColor::fromRgb(_data.colors.onPrimaryFixedVariant); }
    QColor secondary() const { return QColor::fromRgb(_data.colors.secondary); }
    QColor onSecondary() const { return QColor::fromRgb(_data.colors.onSecondary); }
    QColor secondaryContainer() const { return QColor::fromRgb(_data.colors.secondaryContainer); }
    QColor onSecondaryContainer() const { return QColor::fromRgb(_data.colors.onSecondaryContainer); }
    QColor secondaryFixed() const { return QColor::fromRgb(_data.colors.secondaryFixed); }
    QColor secondaryFixedDim() const { return QColor::fromRgb(_data.colors.secondaryFixedDim); }
    QColor onSecondaryFixed() const { return QColor::fromRgb(_data.colors.onSecondaryFixed); }
    QColor onSecondaryFixedVariant() const { return QColor::fromRgb(_data.colors.onSecondaryFixedVariant); }
    // Not the brand seed's own tertiary: buildTheme has replaced it with the primary of the red
    // seed's scheme. onTertiary and the two container roles are replaced from the same scheme;
    // replacing just some of the four would pair text and fill colours from different schemes.
    QColor tertiary() const { return QColor::fromRgb(_data.colors.tertiary); }
    QColor onTertiary() const { return QColor::fromRgb(_data.colors.onTertiary); }
    QColor tertiaryContainer() const { return QColor::fromRgb(_data.colors.tertiaryContainer); }
    QColor onTertiaryContainer() const { return QColor::fromRgb(_data.colors.onTertiaryContainer); }
    // buildTheme does not replace the four fixed tertiary roles, so they come from the brand
    // seed's scheme, unlike the four tertiary roles above.
    QColor tertiaryFixed() const { return QColor::fromRgb(_data.colors.tertiaryFixed); }
    QColor tertiaryFixedDim() const { return QColor::fromRgb(_data.colors.tertiaryFixedDim); }
    QColor onTertiaryFixed() const { return QColor::fromRgb(_data.colors.onTertiaryFixed); }
    QColor onTertiaryFixedVariant() const { return QColor::fromRgb(_data.colors.onTertiaryFixedVariant); }
    // Taken unchanged from the brand seed's scheme. The red accent seed has no part in it, so
    // changing brandAccentSeed leaves the error colours as they are.
    QColor error() const { return QColor::fromRgb(_data.colors.error); }
    QColor onError() const { return QColor::fromRgb(_data.colors.onError); }
    QColor errorContainer() const { return QColor::fromRgb(_data.colors.errorContainer); }
    QColor onErrorContainer() const { return QColor::fromRgb(_data.colors.onErrorContainer); }
    // One value with several uses: buildTheme copies it to pageBackground and titleBarBackground,
    // and installTheme gives it to the Material style as the background. Changing how the scheme
    // computes it moves all of them together.
    QColor surface() const { return QColor::fromRgb(_data.colors.surface); }
    // installTheme also makes this the Material style's default foreground, so controls that set
    // no colour of their own match text drawn with Theme.onSurface.
    QColor onSurface() const { return QColor::fromRgb(_data.colors.onSurface); }
    QColor surfaceDim() const { return QColor::fromRgb(_data.colors.surfaceDim); }
    QColor surfaceBright() const { return QColor::fromRgb(_data.colors.surfaceBright); }
    QColor surfaceContainerLowest() const { return QColor::fromRgb(_data.colors.surfaceContainerLowest); }
    QColor surfaceContainerLow() const { return QColor::fromRgb(_data.colors.surfaceContainerLow); }
    QColor surfaceContainer() const { return QColor::fromRgb(_data.colors.surfaceContainer); }
    QColor surfaceContainerHigh() const { return QColor::fromRgb(_data.colors.surfaceContainerHigh); }
    QColor surfaceContainerHighest() const { return QColor::fromRgb(_data.colors.surfaceContainerHighest); }
    QColor surfaceVariant() const { return QColor::fromRgb(_data.colors.surfaceVariant); }
    QColor onSurfaceVariant() const { return QColor::fromRgb(_data.colors.onSurfaceVariant); }
    QColor outline() const { return QColor::fromRgb(_data.colors.outline); }
    QColor outlineVariant() const { return QColor::fromRgb(_data.colors.outlineVariant); }
    // Shadow and scrim come out fully opaque like the other roles, so QML that wants a translucent
    // overlay has to apply its own opacity.
    QColor shadow() const { return QColor::fromRgb(_data.colors.shadow); }
    QColor scrim() const { return QColor::fromRgb(_data.colors.scrim); }
    QColor inverseSurface() const { return QColor::fromRgb(_data.colors.inverseSurface); }
    QColor inverseOnSurface() const { return QColor::fromRgb(_data.colors.inverseOnSurface); }
    QColor inversePrimary() const { return QColor::fromRgb(_data.colors.inversePrimary); }
    QColor surfaceTint() const { return QColor::fromRgb(_data.colors.surfaceTint); }
    // The scheme's own background role, read separately from surface. Neither pageBackground nor
    // the Material style's background uses it; both take surface.
    QColor background() const { return QColor::fromRgb(_data.colors.background); }
    QColor onBackground() const { return QColor::fromRgb(_data.colors.onBackground); }
    // Compares the stored brightness and does not look at the colours. appTheme passes
    // Brightness::dark, so the result is true.
    bool dark() const { return _data.brightness == Brightness::dark; }
    QColor pageBackground() const { return QColor::fromRgb(_data.pageBackground); }
    QColor titleBarBackground() const { return QColor::fromRgb(_data.titleBarBackground); }
    // Called filledButtonRadius in ThemeData. buildTheme sets no value for it, so QML gets the
    // default of 14.
    qreal buttonRadius() const { return _data.filledButtonRadius; }
    qreal listRowHorizontalPadding() const { return _data.listRowHorizontalPadding; }
    qreal listRowVerticalPadding() const { return _data.listRowVerticalPadding; }
    // A fixed limit kept here and not in ThemeData, so it does not depend on the theme. A column
    // limited to it is 600 wide in a window of 1000, but 400 in a window of 400.
    qreal readableWidth() const { return 600; }
    // Material 3 "title medium": 16 px, weight 500, letter spacing 0.15.
    qreal titleMediumSize() const { return 16; }
    // Extra space per letter, in pixels when bound to font.letterSpacing: ten letters take about
    // 1.5 px more than without it.
    qreal titleMediumLetterSpacing() const { return 0.15; }
    int titleMediumWeight() const { return 500; }
    // The family of the Material Icons font (empty when the font is missing).
    QString iconFontFamily() const;

private:
    // A reference to the static const theme inside appTheme(), not a copy. That theme does not
    // change once built, which is what lets the properties be CONSTANT without notify signals.
    // Switching themes at run time would need a replaceable _data and a change signal on the
    // properties.
    const ThemeData& _data;
};

} // namespace tarvelo
