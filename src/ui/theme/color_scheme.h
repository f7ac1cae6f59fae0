// The Material 3 colour scheme generated from one seed colour with the fidelity variant: the seed
// itself becomes the primary container, the other roles follow from its tonal palettes with the
// contrast rules of the Material 3 dynamic colour system (standard contrast).
#pragma once

#include <QRgb>
#include <QString>

#include <array>

namespace tarvelo::color {

// One colour per Material 3 role, as opaque ARGB.
struct ColorScheme {
    QRgb primary;
    QRgb onPrimary;
    QRgb primaryContainer;
    QRgb onPrimaryContainer;
    QRgb primaryFixed;
    QRgb primaryFixedDim;
    QRgb onPrimaryFixed;
    QRgb onPrimaryFixedVariant;
    QRgb secondary;
    QRgb onSecondary;
    QRgb secondaryContainer;
    QRgb onSecondaryContainer;
    QRgb secondaryFixed;
    QRgb secondaryFixedDim;
    QRgb onSecondaryFixed;
    QRgb onSecondaryFixedVariant;
    QRgb tertiary;
    QRgb onTertiary;
    QRgb tertiaryContainer;
    QRgb onTertiaryContainer;
    QRgb tertiaryFixed;
    QRgb tertiaryFixedDim;
    QRgb onTertiaryFixed;
    QRgb onTertiaryFixedVariant;
    QRgb error;
    QRgb onError;
    QRgb errorContainer;
    QRgb onErrorContainer;
    QRgb surface;
    QRgb onSurface;
    QRgb surfaceDim;
    QRgb surfaceBright;
    QRgb surfaceContainerLowest;
    QRgb surfaceContainerLow;
    QRgb surfaceContainer;
    QRgb surfaceContainerHigh;
    QRgb surfaceContainerHighest;
    QRgb surfaceVariant;
    QRgb onSurfaceVariant;
    QRgb outline;
    QRgb outlineVariant;
    QRgb shadow;
    QRgb scrim;
    QRgb inverseSurface;
    QRgb inverseOnSurface;
    QRgb inversePrimary;
    QRgb surfaceTint;
    QRgb background;
    QRgb onBackground;

    bool operator==(const ColorScheme&) const = default;
};

// Every role by name, in the order of the members above.
struct ColorRole {
    const char* name;
    QRgb ColorScheme::*member;
};
inline constexpr size_t colorRoleCount = 49;
const std::array<ColorRole, colorRoleCount>& colorRoles();

// The fidelity scheme of a seed (its alpha is ignored) for a dark or a light background.
ColorScheme fidelityScheme(QRgb seed, bool dark);

} // namespace tarvelo::color
