// HCT colour space: CAM16 hue and chroma with CIE L* as tone, under the standard viewing
// conditions of Material 3 (D65 white, 200/pi * Y(L*=50)/100 adapting luminance, L* 50 background,
// average surround). Colours are 32-bit ARGB values, as QRgb.
//
// The algorithms follow Google's Material Color Utilities (Apache License 2.0), so that every
// value matches what Material 3 tools compute for the same seed.
#pragma once

#include <QRgb>

namespace tarvelo::color {

// CIE L* (0..100) of a colour, and the conversions between L* and relative luminance Y (0..100).
double lstarFromArgb(QRgb argb);
double yFromLstar(double lstar);
double lstarFromY(double y);
// The grey of the given L*.
QRgb argbFromLstar(double lstar);

// CIE L*a*b* of a colour (D65).
struct Lab {
    double l;
    double a;
    double b;
};
Lab labFromArgb(QRgb argb);

// A colour in CAM16 under the default viewing conditions.
struct Cam16 {
    double hue;    // degrees, 0 <= hue < 360
    double chroma;
    double j;      // lightness
    double m;      // colourfulness
    static Cam16 fromArgb(QRgb argb);
};

// A colour with its hue, chroma and tone. Always holds a displayable sRGB colour: asking for a
// chroma that sRGB cannot show at the given hue and tone gives the closest colour with the largest
// chroma available (hue and tone are kept as far as sRGB allows).
class Hct {
public:
    static Hct fromArgb(QRgb argb);
    static Hct from(double hue, double chroma, double tone);

    double hue() const { return _hue; }
    double chroma() const { return _chroma; }
    double tone() const { return _tone; }
    QRgb argb() const { return _argb; }

private:
    explicit Hct(QRgb argb);
    QRgb _argb;
    double _hue;
    double _chroma;
    double _tone;
};

// The sRGB colour closest to the given HCT coordinates (see Hct::from).
QRgb solveToArgb(double hue, double chroma, double tone);

// WCAG contrast of two tones, and the tones that reach a contrast ratio against a given tone
// (-1 when no tone in 0..100 reaches it).
double contrastRatioOfTones(double toneA, double toneB);
double lighterTone(double tone, double ratio);
double darkerTone(double tone, double ratio);

} // namespace tarvelo::color
