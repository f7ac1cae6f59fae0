/*
 * Turns one seed colour into a colour for each Material 3 role, in a dark or a light version. The
 * constructor of FidelityScheme derives six tonal palettes from the seed, and fidelityScheme then
 * asks it for one role after another. For a role, definition() proposes a palette, a tone and
 * constraints, tone() corrects that tone against the background and the paired role, and the
 * palette turns the result into a colour. No result is cached, so roles can be asked for in any
 * order. The Role enumeration and the table in colorRoles() are matched by position.
 */
#include "ui/theme/color_scheme.h"

#include "ui/theme/hct.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <optional>
#include <vector>

namespace tarvelo::color {

namespace {

// Halves go up for negative values too: 2.5 gives 3 and -2.5 gives -2, where std::round would give
// -3.
double roundHalfUp(double x) { return std::floor(x + 0.5); }

// Brings an angle into one turn, from 0 up to 360.
double sanitizeDegrees(double degrees)
{
    degrees = std::fmod(degrees, 360.0);
    // std::fmod keeps the sign of its first argument, so -30 is still -30 here and becomes 330.
    if (degrees < 0)
        degrees += 360.0;
    return degrees;
}

// All tones of one hue and chroma.
class TonalPalette {
public:
    TonalPalette(double hue, double chroma)
        : _hue(hue)
        , _chroma(chroma)
    {
    }
    // Keeps the hue and chroma of a colour and drops its tone, which is chosen per call of tone().
    static TonalPalette of(const Hct& hct) { return {hct.hue(), hct.chroma()}; }

    double hue() const { return _hue; }
    double chroma() const { return _chroma; }

    // Solves the colour anew on each call. The chroma is a request: where sRGB cannot show it at
    // this tone, the result has less.
    QRgb tone(double tone) const
    {
        // Tone 99 of yellows would turn greenish: it is the mean of tones 98 and 100 instead.
        if (tone == 99 && _hue >= 105 && _hue < 125)
            return average(solveToArgb(_hue, _chroma, 98), solveToArgb(_hue, _chroma, 100));
        return solveToArgb(_hue, _chroma, tone);
    }

private:
    static QRgb average(QRgb a, QRgb b)
    {
        // Each channel is averaged on its own, and a half goes up: 254 and 255 give 255.
        const auto mean = [](int x, int y) { return int(roundHalfUp((x + y) / 2.0)); };
        return qRgb(mean(qRed(a), qRed(b)), mean(qGreen(a), qGreen(b)), mean(qBlue(a), qBlue(b)));
    }

    double _hue;
    double _chroma;
};

// Dark yellow-greens are widely disliked; they are lifted to tone 70.
Hct fixIfDisliked(const Hct& hct)
{
    // The limits are tested on rounded values, so a tone of 64.4 counts as 64 and is lifted, while
    // 64.5 counts as 65 and stays.
    const double hue = roundHalfUp(hct.hue());
    const bool disliked = hue >= 90.0 && hue <= 111.0 && roundHalfUp(hct.chroma()) > 16.0
                          && roundHalfUp(hct.tone()) < 65.0;
    return disliked ? Hct::from(hct.hue(), hct.chroma(), 70.0) : hct;
}

// Rates how warm a colour looks from its Lab hue and chroma; higher is warmer. The cosine peaks at
// Lab hue 50 and is lowest on the opposite side, at 230. Chroma scales the swing, so a pure grey
// gives -0.5 at whatever hue.
double rawTemperature(const Hct& color)
{
    const Lab lab = labFromArgb(color.argb());
    const double hue = sanitizeDegrees(std::atan2(lab.b, lab.a) * 180.0 / std::numbers::pi);
    const double chroma = std::sqrt(lab.a * lab.a + lab.b * lab.b);
    return -0.5 + 0.02 * std::pow(chroma, 1.07) * std::cos(sanitizeDegrees(hue - 50.0) * std::numbers::pi / 180.0);
}

// Tells whether an angle lies on the arc that runs upwards from a to b, both ends included.
bool isBetween(double angle, double a, double b)
{
    if (a < b)
        return a <= angle && angle <= b;
    // The arc passes through 0 here. From 300 to 20, the angle 350 passes the first test and 10
    // the second, while 100 fails both. Equal ends count as the full circle.
    return a <= angle || angle <= b;
}

// The colour of the input's chroma and tone whose temperature mirrors the input's between the
// coldest and the warmest hue.
Hct temperatureComplement(const Hct& input)
{
    // Both vectors are indexed by whole degrees. Hue 360 has its own entry beside 0 because
    // rounding a hue such as 359.7 gives index 360.
    std::vector<Hct> byHue;
    std::vector<double> temps;
    for (int hue = 0; hue <= 360; ++hue) {
        byHue.push_back(Hct::from(hue, input.chroma(), input.tone()));
        temps.push_back(rawTemperature(byHue.back()));
    }
    const double inputTemp = rawTemperature(input);
    // Index 361 stands for the input itself.
    std::vector<size_t> byTemp(byHue.size() + 1);
    std::iota(byTemp.begin(), byTemp.end(), size_t(0));
    const auto tempOf = [&](size_t i) { return i < temps.size() ? temps[i] : inputTemp; };
    const auto hctOf = [&](size_t i) -> const Hct& { return i < byHue.size() ? byHue[i] : input; };
    // Sorts indices, not colours, so an index still tells the hue afterwards. On equal
    // temperatures the lower index stays first, with the input behind the hues it ties with.
    std::stable_sort(byTemp.begin(), byTemp.end(), [&](size_t a, size_t b) { return tempOf(a) < tempOf(b); });

    // Either end can be the input itself, index 361, which is why the lookups go through tempOf
    // and hctOf and not straight into the vectors.
    const size_t coldest = byTemp.front();
    const size_t warmest = byTemp.back();
    const double coldestTemp = tempOf(coldest);
    const double range = tempOf(warmest) - coldestTemp;
    // The position of the input between the coldest (0) and the warmest (1). The middle is used
    // when all temperatures are equal, which avoids dividing by zero.
    const double inputRelative = range == 0.0 ? 0.5 : (inputTemp - coldestTemp) / range;

    const double coldestHue = hctOf(coldest).hue();
    const double warmestHue = hctOf(warmest).hue();
    // The search runs over the arc between the two extremes that does not hold the input. If the
    // input lies on the way up from coldest to warmest, the walk starts at the warmest and goes on
    // upwards to the coldest.
    const bool coldToWarm = isBetween(input.hue(), coldestHue, warmestHue);
    const double startHue = coldToWarm ? warmestHue : coldestHue;
    const double endHue = coldToWarm ? coldestHue : warmestHue;
    // Larger than any real error, as both compared positions lie within 0 and 1, so the first
    // candidate replaces it.
    double smallestError = 1000.0;
    size_t answer = size_t(roundHalfUp(input.hue()));
    // With temperatures from -2 to 6 and an input at 4, the input sits at 0.75, so the wanted
    // position is 0.25, a temperature of 0.
    const double complementRelative = 1.0 - inputRelative;
    for (double addend = 0.0; addend <= 360.0; addend += 1.0) {
        const double hue = sanitizeDegrees(startHue + addend);
        if (!isBetween(hue, startHue, endHue))
            continue;
        const size_t candidate = size_t(roundHalfUp(hue));
        // With a range of 0 this is 0/0, not a number. The comparison below is then false each
        // time, and the answer remains the input's own rounded hue.
        const double error = std::abs(complementRelative - (temps[candidate] - coldestTemp) / range);
        if (error < smallestError) {
            smallestError = error;
            answer = candidate;
        }
    }
    return byHue[answer];
}

// The tone nearest the given one, moving away from it one step at a time, at which the palette
// reaches the requested chroma (or stops gaining chroma).
double findDesiredChromaByTone(double hue, double chroma, double tone, bool byDecreasingTone)
{
    double answer = tone;
    // A tone that already gives the chroma is returned unchanged; the search is only for tones
    // where sRGB falls short of it.
    Hct closest = Hct::from(hue, chroma, tone);
    if (closest.chroma() < chroma) {
        double peak = closest.chroma();
        while (closest.chroma() < chroma) {
            answer += byDecreasingTone ? -1.0 : 1.0;
            const Hct potential = Hct::from(hue, chroma, answer);
            // Chroma has begun to fall, so further steps are not expected to help. The answer has
            // already moved, so it is the first tone past the peak.
            if (peak > potential.chroma())
                break;
            // Within 0.4 of the wanted chroma counts as reached.
            if (std::abs(potential.chroma() - chroma) < 0.4)
                break;
            if (std::abs(potential.chroma() - chroma) < std::abs(closest.chroma() - chroma))
                closest = potential;
            // The peak is tracked apart from the closest colour, since it serves to notice a fall
            // and not to measure the distance to the target.
            peak = std::max(peak, potential.chroma());
        }
    }
    return answer;
}

// Decides which side foregroundTone tries to favour: 59.4 rounds to 59 and prefers light text,
// 59.5 rounds to 60 and prefers dark.
bool prefersLightForeground(double tone) { return roundHalfUp(tone) < 60.0; }

// The tone that reaches the ratio against a background tone, on its preferred side.
double foregroundTone(double bgTone, double ratio)
{
    // Both helpers give -1 when the ratio cannot be reached. The end of the scale, 100 or 0, then
    // stands in as the best that side offers, and its real ratio is measured below.
    const double lighterCandidate = lighterTone(bgTone, ratio);
    const double darkerCandidate = darkerTone(bgTone, ratio);
    const double lighter = lighterCandidate < 0.0 ? 100.0 : lighterCandidate;
    const double darker = darkerCandidate < 0.0 ? 0.0 : darkerCandidate;
    const double lighterRatio = contrastRatioOfTones(lighter, bgTone);
    const double darkerRatio = contrastRatioOfTones(darker, bgTone);
    // The preferred side wins if it reaches the ratio or does at least as well as the other. On
    // dark backgrounds light also wins when both sides fail and differ by less than 0.1, so a tiny
    // gain does not flip the text to dark.
    if (prefersLightForeground(bgTone)) {
        const bool negligible = std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio
                                && darkerRatio < ratio;
        return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible ? lighter : darker;
    }
    return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darker : lighter;
}

// The order must match the table in colorRoles(), because fidelityScheme converts a table index
// straight into a Role.
enum class Role {
    primary, onPrimary, primaryContainer, onPrimaryContainer,
    primaryFixed, primaryFixedDim, onPrimaryFixed, onPrimaryFixedVariant,
    secondary, onSecondary, secondaryContainer, onSecondaryContainer,
    secondaryFixed, secondaryFixedDim, onSecondaryFixed, onSecondaryFixedVariant,
    tertiary, onTertiary, tertiaryContainer, onTertiaryContainer,
    tertiaryFixed, tertiaryFixedDim, onTertiaryFixed, onTertiaryFixedVariant,
    error, onError, errorContainer, onErrorContainer,
    surface, onSurface, surfaceDim, surfaceBright,
    surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest,
    surfaceVariant, onSurfaceVariant, outline, outlineVariant, shadow, scrim,
    inverseSurface, inverseOnSurface, inversePrimary, surfaceTint, background, onBackground,
};

enum class Palette { primary, secondary, tertiary, neutral, neutralVariant, error };

// Two roles whose tones keep at least `delta` apart; "nearer" roles stay closer to the background.
struct ToneDeltaPair {
    Role a;
    Role b;
    // Measured in tone steps. The farther role lies above the nearer one in the dark scheme and
    // below it in the light scheme.
    double delta;
    bool aIsNearerInLight;
    bool aIsNearerInDark;
    // Matters when only the farther tone falls into 50 to 59: if true both roles are moved out,
    // otherwise the farther one alone.
    bool stayTogether;
};

// The proposal for one role before any rule is applied. The helpers of FidelityScheme fill it by
// position, so a change in field order must be carried into each of them.
struct RoleDefinition {
    Palette palette;
    double tone;
    bool isBackground = false;
    // Without a background a role that has no pair keeps its proposed tone.
    std::optional<Role> background;
    // Set for foregrounds that must be readable on two colours at once; tone() looks at it only
    // for roles without a pair.
    std::optional<Role> secondBackground;
    double contrast = 0.0; // the ratio wanted against the background, at standard contrast
    std::optional<ToneDeltaPair> pair;
};

class FidelityScheme {
public:
    // The secondary palette loses 32 of the seed's chroma but keeps at least half: chroma 40 gives
    // max(8, 20) = 20, chroma 80 gives max(48, 40) = 48. The neutrals keep a trace of the seed's
    // hue: chroma 40 gives 5 for neutral and 9 for its variant. The error palette does not depend
    // on the seed.
    FidelityScheme(QRgb seed, bool dark)
        : _source(Hct::fromArgb(seed))
        , _dark(dark)
        , _primary(_source.hue(), _source.chroma())
        , _secondary(_source.hue(), std::max(_source.chroma() - 32.0, _source.chroma() * 0.5))
        , _tertiary(TonalPalette::of(fixIfDisliked(temperatureComplement(_source))))
        , _neutral(_source.hue(), _source.chroma() / 8.0)
        , _neutralVariant(_source.hue(), _source.chroma() / 8.0 + 4.0)
        , _error(25.0, 84.0)
    {
    }

    QRgb argb(Role role) const { return palette(definition(role).palette).tone(tone(role)); }

private:
    const TonalPalette& palette(Palette p) const
    {
        switch (p) {
        case Palette::primary: return _primary;
        case Palette::secondary: return _secondary;
        case Palette::tertiary: return _tertiary;
        case Palette::neutral: return _neutral;
        case Palette::neutralVariant: return _neutralVariant;
        case Palette::error: return _error;
        }
        // Reached only by a value outside the enumeration.
        return _neutral;
    }

    // The dark value comes first: dl(80, 40) is 80 in the dark scheme and 40 in the light one.
    double dl(double dark, double light) const { return _dark ? dark : light; }
    // The hardest of the neutral surfaces for text to stand out on: tone 24 is the lightest of
    // them in the dark scheme, 87 the darkest in the light one. Text that has enough contrast here
    // has it on the surfaces beyond as well.
    Role highestSurface() const { return _dark ? Role::surfaceBright : Role::surfaceDim; }

    // Must name the same pair and background as container() does for the partner role. tone()
    // computes both tones of a pair whichever role is asked for, and the two results agree only if
    // the definitions do.
    RoleDefinition accent(Palette p, double tone, Role container, Role self) const
    {
        return {p, tone, true, highestSurface(), {}, 4.5, ToneDeltaPair{container, self, 10, true, true, false}};
    }
    // A ratio of 1 is met by any two tones, so the container yields to its pair and not to
    // contrast. Here self is the container, as in the pair built by accent().
    RoleDefinition container(Palette p, double tone, Role self, Role accentRole) const
    {
        return {p, tone, true, highestSurface(), {}, 1, ToneDeltaPair{self, accentRole, 10, true, true, false}};
    }
    // The fixed pair: the lighter role is "nearer" in the light scheme, the dimmer one in the dark.
    RoleDefinition fixed(Palette p, double tone, Role fixedRole, Role dimRole) const
    {
        return {p, tone, true, highestSurface(), {}, 1, ToneDeltaPair{fixedRole, dimRole, 10, true, false, true}};
    }
    // Takes the dim role before the fixed one, the reverse of fixed().
    RoleDefinition onFixed(Palette p, double tone, Role dimRole, Role fixedRole, double contrast) const
    {
        return {p, tone, false, dimRole, fixedRole, contrast, {}};
    }
    RoleDefinition on(Palette p, double tone, Role background, double contrast) const
    {
        return {p, tone, false, background, {}, contrast, {}};
    }
    RoleDefinition plainBackground(Palette p, double tone) const { return {p, tone, true, {}, {}, 0, {}}; }
    RoleDefinition plainForeground(Palette p, double tone) const { return {p, tone, false, {}, {}, 0, {}}; }

    // Gives proposals only. It may call itself for a container's proposed tone but does not call
    // tone(), so tone() can use it without running in circles.
    RoleDefinition definition(Role role) const
    {
        using enum Role;
        const double sourceTone = _source.tone();
        switch (role) {
        case primary: return accent(Palette::primary, dl(80, 40), primaryContainer, primary);
        case onPrimary: return on(Palette::primary, dl(20, 100), primary, 7);
        // Proposing the seed's own tone is what keeps this container close to the seed; the pair
        // rules in tone() can still move it.
        case primaryContainer: return container(Palette::primary, sourceTone, primaryContainer, primary);
        // The "on" colours of the containers are placed against the containers' proposed tones.
        case onPrimaryContainer:
            // tone() checks this proposal again against the container's final tone, which the pair
            // rules may have shifted.
            return on(Palette::primary, foregroundTone(definition(primaryContainer).tone, 4.5), primaryContainer, 4.5);
        case primaryFixed: return fixed(Palette::primary, 90, primaryFixed, primaryFixedDim);
        case primaryFixedDim: return fixed(Palette::primary, 80, primaryFixed, primaryFixedDim);
        case onPrimaryFixed: return onFixed(Palette::primary, 10, primaryFixedDim, primaryFixed, 7);
        case onPrimaryFixedVariant: return onFixed(Palette::primary, 30, primaryFixedDim, primaryFixed, 4.5);

        case secondary: return accent(Palette::secondary, dl(80, 40), secondaryContainer, secondary);
        case onSecondary: return on(Palette::secondary, dl(20, 100), secondary, 7);
        case secondaryContainer:
            // The search leaves from tone 30 upwards in the dark scheme and from 90 downwards in
            // the light one, towards the middle, until the secondary chroma can be shown.
            return container(Palette::secondary,
                             findDesiredChromaByTone(_secondary.hue(), _secondary.chroma(), dl(30, 90), !_dark),
                             secondaryContainer, secondary);
        case onSecondaryContainer:
            return on(Palette::secondary, foregroundTone(definition(secondaryContainer).tone, 4.5), secondaryContainer, 4.5);
        case secondaryFixed: return fixed(Palette::secondary, 90, secondaryFixed, secondaryFixedDim);
        case secondaryFixedDim: return fixed(Palette::secondary, 80, secondaryFixed, secondaryFixedDim);
        case onSecondaryFixed: return onFixed(Palette::secondary, 10, secondaryFixedDim, secondaryFixed, 7);
        case onSecondaryFixedVariant:
            return onFixed(Palette::secondary, 30, secondaryFixedDim, secondaryFixed, 4.5);

        case tertiary: return accent(Palette::tertiary, dl(80, 40), tertiaryContainer, tertiary);
        case onTertiary: return on(Palette::tertiary, dl(20, 100), tertiary, 7);
        case tertiaryContainer: {
            // The palette's colour is converted back because its real hue and chroma at this tone
            // can differ from the requested ones, and the dislike test needs the real ones. Only
            // the resulting tone is kept, 70 if it was disliked.
            const Hct proposed = Hct::fromArgb(_tertiary.tone(sourceTone));
            return container(Palette::tertiary, fixIfDisliked(proposed).tone(), tertiaryContainer, tertiary);
        }
        case onTertiaryContainer:
            return on(Palette::tertiary, foregroundTone(definition(tertiaryContainer).tone, 4.5), tertiaryContainer, 4.5);
        case tertiaryFixed: return fixed(Palette::tertiary, 90, tertiaryFixed, tertiaryFixedDim);
        case tertiaryFixedDim: return fixed(Palette::tertiary, 80, tertiaryFixed, tertiaryFixedDim);
        case onTertiaryFixed: return onFixed(Palette::tertiary, 10, tertiaryFixedDim, tertiaryFixed, 7);
        case onTertiaryFixedVariant: return onFixed(Palette::tertiary, 30, tertiaryFixedDim, tertiaryFixed, 4.5);

        case error: return accent(Palette::error, dl(80, 40), errorContainer, error);
        case onError: return on(Palette::error, dl(20, 100), error, 7);
        case errorContainer: return container(Palette::error, dl(30, 90), errorContainer, error);
        case onErrorContainer: return on(Palette::error, dl(90, 30), errorContainer, 4.5);

        case surface: return plainBackground(Palette::neutral, dl(6, 98));
        // Measured against the hardest surface, not against the surface role, so that one text
        // colour serves all the container levels.
        case onSurface: return on(Palette::neutral, dl(90, 10), highestSurface(), 7);
        case surfaceDim: return plainBackground(Palette::neutral, dl(6, 87));
        case surfaceBright: return plainBackground(Palette::neutral, dl(24, 98));
        case surfaceContainerLowest: return plainBackground(Palette::neutral, dl(4, 100));
        case surfaceContainerLow: return plainBackground(Palette::neutral, dl(10, 96));
        case surfaceContainer: return plainBackground(Palette::neutral, dl(12, 94));
        case surfaceContainerHigh: return plainBackground(Palette::neutral, dl(17, 92));
        case surfaceContainerHighest: return plainBackground(Palette::neutral, dl(22, 90));
        case surfaceVariant: return plainBackground(Palette::neutralVariant, dl(30, 90));
        case onSurfaceVariant: return on(Palette::neutralVariant, dl(80, 30), highestSurface(), 4.5);
        case outline: return on(Palette::neutralVariant, dl(60, 50), highestSurface(), 3);
        // The ratio of 1 leaves the proposed tone as it is.
        case outlineVariant: return on(Palette::neutralVariant, dl(30, 80), highestSurface(), 1);
        case shadow: return plainForeground(Palette::neutral, 0);
        case scrim: return plainForeground(Palette::neutral, 0);
        case inverseSurface: return plainBackground(Palette::neutral, dl(90, 20));
        case inverseOnSurface: return on(Palette::neutral, dl(20, 95), inverseSurface, 7);
        case inversePrimary: return on(Palette::primary, dl(40, 80), inverseSurface, 4.5);
        case surfaceTint: return plainBackground(Palette::primary, dl(80, 40));
        case background: return plainBackground(Palette::neutral, dl(6, 98));
        case onBackground: return on(Palette::neutral, dl(90, 10), background, 3);
        }
        // Like the fallback in palette(), this serves only values outside the enumeration.
        return plainForeground(Palette::neutral, 50);
    }

    // The tone of a role after the contrast and tone-pair rules.
    double tone(Role role) const
    {
        const RoleDefinition self = definition(role);
        if (self.pair) {
            const ToneDeltaPair& pair = *self.pair;
            const bool aIsNearer = _dark ? pair.aIsNearerInDark : pair.aIsNearerInLight;
            const Role nearer = aIsNearer ? pair.a : pair.b;
            const Role farther = aIsNearer ? pair.b : pair.a;
            // The partner is read through definition(), not tone(): two paired roles asking for
            // each other's final tone would recurse without end.
            const RoleDefinition nearDefinition = definition(nearer);
            const RoleDefinition farDefinition = definition(farther);
            // The direction in which the farther tone moves away: up in the dark scheme, down in
            // the light one.
            const double expansion = _dark ? 1 : -1;
            double nTone = nearDefinition.tone;
            double fTone = farDefinition.tone;
            if (self.background) {
                // The recursion ends here, since the backgrounds of paired roles are plain
                // surfaces with no background of their own.
                const double bgTone = tone(*self.background);
                if (contrastRatioOfTones(bgTone, nTone) < nearDefinition.contrast)
                    nTone = foregroundTone(bgTone, nearDefinition.contrast);
                if (contrastRatioOfTones(bgTone, fTone) < farDefinition.contrast)
                    fTone = foregroundTone(bgTone, farDefinition.contrast);
            }
            // In the light scheme with a container at 45 and an accent at 40, the gap is 5, below
            // 10, so the accent moves to 35.
            if ((fTone - nTone) * expansion < pair.delta) {
                fTone = std::clamp(nTone + pair.delta * expansion, 0.0, 100.0);
                // The clamp can eat up the gap, and then the nearer tone gives way. In the dark
                // scheme a container at 95 pushes the accent to 105, cut to 100, so the container
                // drops to 90.
                if ((fTone - nTone) * expansion < pair.delta)
                    nTone = std::clamp(fTone - pair.delta * expansion, 0.0, 100.0);
            }
            // Tones 50 to 59 give too little contrast against both black and white.
            const auto avoidMiddle = [&] {
                // The nearer tone moves towards the farther one, so the distance must be restored.
                // In the light scheme 55 and 40 become 49 and min(40, 39) = 39.
                if (expansion > 0) {
                    nTone = 60;
                    fTone = std::max(fTone, nTone + pair.delta * expansion);
                } else {
                    nTone = 49;
                    fTone = std::min(fTone, nTone + pair.delta * expansion);
                }
            };
            if (50 <= nTone && nTone < 60) {
                avoidMiddle();
            } else if (50 <= fTone && fTone < 60) {
                // Moving the farther tone alone cannot break the distance, because 60 in the dark
                // scheme and 49 in the light one both lead away from the nearer tone.
                if (pair.stayTogether)
                    avoidMiddle();
                else
                    fTone = expansion > 0 ? 60 : 49;
            }
            return role == nearer ? nTone : fTone;
        }

        double answer = self.tone;
        if (!self.background)
            return answer;
        // The final tone of the background is used, so text follows a background that its pair has
        // moved.
        const double bgTone = tone(*self.background);
        const double ratio = self.contrast;
        // The ratio is a goal, not a guarantee. White on tone 40 reaches about 6.5 where 7 is
        // wanted; black would do worse, so the tone stays 100.
        if (contrastRatioOfTones(bgTone, answer) < ratio)
            answer = foregroundTone(bgTone, ratio);
        if (self.isBackground && 50 <= answer && answer < 60)
            answer = contrastRatioOfTones(49, bgTone) >= ratio ? 49 : 60;
        if (!self.secondBackground)
            return answer;

        const double bgTone2 = tone(*self.secondBackground);
        const double upper = std::max(bgTone, bgTone2);
        const double lower = std::min(bgTone, bgTone2);
        // Testing both backgrounds is enough to keep the proposal. Tone 10 on 90 and 80 passes a
        // ratio of 7, with about 10 against the 80.
        if (contrastRatioOfTones(upper, answer) >= ratio && contrastRatioOfTones(lower, answer) >= ratio)
            return answer;
        // A light tone has to clear the lighter background and a dark tone the darker one; each
        // then clears the other background too.
        const double lightOption = lighterTone(upper, ratio);
        const double darkOption = darkerTone(lower, ratio);
        // One background that prefers light text decides for both, even if the ratio is out of
        // reach and 100 has to do.
        if (prefersLightForeground(bgTone) || prefersLightForeground(bgTone2))
            return lightOption < 0 ? 100 : lightOption;
        const int available = (lightOption != -1 ? 1 : 0) + (darkOption != -1 ? 1 : 0);
        if (available == 1)
            return lightOption != -1 ? lightOption : darkOption;
        // Either both options exist, and dark is preferred, or neither does, and black is used.
        return darkOption < 0 ? 0 : darkOption;
    }

    // Must stay the first member: members are initialised in the order of declaration, and the
    // palettes read it.
    Hct _source;
    bool _dark;
    TonalPalette _primary;
    TonalPalette _secondary;
    TonalPalette _tertiary;
    TonalPalette _neutral;
    TonalPalette _neutralVariant;
    TonalPalette _error;
};

} // namespace

const std::array<ColorRole, colorRoleCount>& colorRoles()
{
// Takes the text and the member pointer from the same word, so a name cannot drift from its
// member.
#define TARVELO_ROLE(name) ColorRole{#name, &ColorScheme::name}
    // Built on the first call and shared from then on. An entry too many fails to compile, but a
    // missing one would leave a null name and a null member pointer at the end.
    static const std::array<ColorRole, colorRoleCount> roles{
        TARVELO_ROLE(primary), TARVELO_ROLE(onPrimary), TARVELO_ROLE(primaryContainer),
        TARVELO_ROLE(onPrimaryContainer), TARVELO_ROLE(primaryFixed), TARVELO_ROLE(primaryFixedDim),
        TARVELO_ROLE(onPrimaryFixed), TARVELO_ROLE(onPrimaryFixedVariant), TARVELO_ROLE(secondary),
        TARVELO_ROLE(onSecondary), TARVELO_ROLE(secondaryContainer), TARVELO_ROLE(onSecondaryContainer),
        TARVELO_ROLE(secondaryFixed), TARVELO_ROLE(secondaryFixedDim), TARVELO_ROLE(onSecondaryFixed),
        TARVELO_ROLE(onSecondaryFixedVariant), TARVELO_ROLE(tertiary), TARVELO_ROLE(onTertiary),
        TARVELO_ROLE(tertiaryContainer), TARVELO_ROLE(onTertiaryContainer), TARVELO_ROLE(tertiaryFixed),
        TARVELO_ROLE(tertiaryFixedDim), TARVELO_ROLE(onTertiaryFixed), TARVELO_ROLE(onTertiaryFixedVariant),
        TARVELO_ROLE(error), TARVELO_ROLE(onError), TARVELO_ROLE(errorContainer),
        TARVELO_ROLE(onErrorContainer), TARVELO_ROLE(surface), TARVELO_ROLE(onSurface),
        TARVELO_ROLE(surfaceDim), TARVELO_ROLE(surfaceBright), TARVELO_ROLE(surfaceContainerLowest),
        TARVELO_ROLE(surfaceContainerLow), TARVELO_ROLE(surfaceContainer), TARVELO_ROLE(surfaceContainerHigh),
        TARVELO_ROLE(surfaceContainerHighest), TARVELO_ROLE(surfaceVariant), TARVELO_ROLE(onSurfaceVariant),
        TARVELO_ROLE(outline), TARVELO_ROLE(outlineVariant), TARVELO_ROLE(shadow),
        TARVELO_ROLE(scrim), TARVELO_ROLE(inverseSurface), TARVELO_ROLE(inverseOnSurface),
        TARVELO_ROLE(inversePrimary), TARVELO_ROLE(surfaceTint), TARVELO_ROLE(background),
        TARVELO_ROLE(onBackground),
    };
#undef TARVELO_ROLE
    return roles;
}

ColorScheme fidelityScheme(QRgb seed, bool dark)
{
    // Forces full opacity, so seeds that differ only in alpha give the same scheme: 0x00112233 and
    // 0x80112233 both become 0xff112233.
    const FidelityScheme scheme(seed | 0xff000000u, dark);
    ColorScheme result{};
    // The roles are listed in the order of the Role enumeration.
    const auto& roles = colorRoles();
    // Table entry i receives the colour of Role(i). Two entries swapped in just one of the lists
    // would still compile and put colours under the wrong names.
    for (size_t i = 0; i < roles.size(); ++i)
        result.*roles[i].member = scheme.argb(Role(i));
    return result;
}

} // namespace tarvelo::color
