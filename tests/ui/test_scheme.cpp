// The colour scheme against Material Color Utilities, and the HCT conversions it rests on.
#include "ui/theme/color_scheme.h"
#include "ui/theme/hct.h"
#include "ui/theme/theme.h"

#include <QTest>

using namespace tarvelo;
using namespace tarvelo::color;

namespace {

// Checks fidelityScheme role by role against tables from the reference library, then buildTheme
// against two such schemes, and last the HCT conversion and the contrast functions. The tables
// carry no role names: entry i of colors belongs to colorRoles()[i], so a change in the order of
// the roles needs the same change in every table. The theme tests take their expected colours from
// fidelityScheme itself, so an error in that function shows in the table tests and not there.
// Colours are mostly compared as hex text, which makes a failure readable.
struct ReferenceScheme {
    // The tables write the seed without alpha, while every resulting colour has alpha 0xFF.
    QRgb seed;
    bool dark;
    // A table with too few entries still compiles; the rest become 0 and would be reported as
    // expected #00000000.
    std::array<QRgb, colorRoleCount> colors; // in the order of colorRoles()
};

// Computed with @material/material-color-utilities 0.4.0 (npm, TypeScript):
//   new SchemeFidelity(Hct.fromInt(seed), isDark, 0.0)  // Variant.FIDELITY, the 2021 colour rules (the default), standard contrast
// reading every role getter of the DynamicScheme (primary, onPrimary, ... background, onBackground).
const ReferenceScheme references[] = {
    // #052C91 dark
    {0x052C91, true, {
        0xFFB7C4FF, 0xFF002584, 0xFF052C91, 0xFF839BFF, 0xFFDDE1FF, 0xFFB7C4FF, 0xFF001453, 0xFF203DA0,
        0xFFBCC4F2, 0xFF252E53, 0xFF3C456B, 0xFFAAB3DF, 0xFFDDE1FF, 0xFFBCC4F2, 0xFF0F193D, 0xFF3C456B,
        0xFFFFB5A0, 0xFF601400, 0xFF6C1800, 0xFFF67E5C, 0xFFFFDBD1, 0xFFFFB5A0, 0xFF3B0900, 0xFF82280C,
        0xFFFFB4AB, 0xFF690005, 0xFF93000A, 0xFFFFDAD6, 0xFF121319, 0xFFE3E1EA, 0xFF121319, 0xFF383940,
        0xFF0D0E14, 0xFF1A1B22, 0xFF1E1F26, 0xFF292A30, 0xFF34343B, 0xFF444652, 0xFFC5C5D4, 0xFF8F909E,
        0xFF444652, 0xFF000000, 0xFF000000, 0xFFE3E1EA, 0xFF2F3037, 0xFF3C57BA, 0xFFB7C4FF, 0xFF121319,
        0xFFE3E1EA,
    }},
    // #052C91 light
    {0x052C91, false, {
        0xFF001A62, 0xFFFFFFFF, 0xFF052C91, 0xFF839BFF, 0xFFDDE1FF, 0xFFB7C4FF, 0xFF001453, 0xFF203DA0,
        0xFF545C84, 0xFFFFFFFF, 0xFFC7CFFD, 0xFF4F587F, 0xFFDDE1FF, 0xFFBCC4F2, 0xFF0F193D, 0xFF3C456B,
        0xFF460C00, 0xFFFFFFFF, 0xFF6C1800, 0xFFF67E5C, 0xFFFFDBD1, 0xFFFFB5A0, 0xFF3B0900, 0xFF82280C,
        0xFFBA1A1A, 0xFFFFFFFF, 0xFFFFDAD6, 0xFF93000A, 0xFFFBF8FF, 0xFF1A1B22, 0xFFDAD9E2, 0xFFFBF8FF,
        0xFFFFFFFF, 0xFFF4F2FC, 0xFFEEEDF6, 0xFFE8E7F0, 0xFFE3E1EA, 0xFFE1E1F1, 0xFF444652, 0xFF757684,
        0xFFC5C5D4, 0xFF000000, 0xFF000000, 0xFF2F3037, 0xFFF1F0F9, 0xFFB7C4FF, 0xFF3C57BA, 0xFFFBF8FF,
        0xFF1A1B22,
    }},
    // #EF071C dark
    {0xEF071C, true, {
        0xFFFFB4AB, 0xFF690005, 0xFFFF544A, 0xFF180000, 0xFFFFDAD6, 0xFFFFB4AB, 0xFF410002, 0xFF93000B,
        0xFFFFB4AB, 0xFF690005, 0xFF900C10, 0xFFFF998F, 0xFFFFDAD6, 0xFFFFB4AB, 0xFF410002, 0xFF900C10,
        0xFF9DCAFF, 0xFF003257, 0xFF3995E7, 0xFF000611, 0xFFD1E4FF, 0xFF9DCAFF, 0xFF001D36, 0xFF00497C,
        0xFFFFB4AB, 0xFF690005, 0xFF93000A, 0xFFFFDAD6, 0xFF200E0C, 0xFFFFDAD6, 0xFF200E0C, 0xFF4B3331,
        0xFF1A0908, 0xFF2A1614, 0xFF2E1A18, 0xFF3A2422, 0xFF462F2C, 0xFF5F3F3B, 0xFFE9BCB7, 0xFFAF8782,
        0xFF5F3F3B, 0xFF000000, 0xFF000000, 0xFFFFDAD6, 0xFF412B28, 0xFFC00013, 0xFFFFB4AB, 0xFF200E0C,
        0xFFFFDAD6,
    }},
    // #EF071C light
    {0xEF071C, false, {
        0xFFBB0012, 0xFFFFFFFF, 0xFFEA001A, 0xFFFFFBFF, 0xFFFFDAD6, 0xFFFFB4AB, 0xFF410002, 0xFF93000B,
        0xFFB22925, 0xFFFFFFFF, 0xFFFF6155, 0xFF650005, 0xFFFFDAD6, 0xFFFFB4AB, 0xFF410002, 0xFF900C10,
        0xFF005F9E, 0xFFFFFFFF, 0xFF0078C7, 0xFFFDFCFF, 0xFFD1E4FF, 0xFF9DCAFF, 0xFF001D36, 0xFF00497C,
        0xFFBA1A1A, 0xFFFFFFFF, 0xFFFFDAD6, 0xFF93000A, 0xFFFFF8F7, 0xFF2A1614, 0xFFF6D2CD, 0xFFFFF8F7,
        0xFFFFFFFF, 0xFFFFF0EE, 0xFFFFE9E6, 0xFFFFE2DE, 0xFFFFDAD6, 0xFFFFDAD6, 0xFF5F3F3B, 0xFF946E6A,
        0xFFE9BCB7, 0xFF000000, 0xFF000000, 0xFF412B28, 0xFFFFEDEA, 0xFFFFB4AB, 0xFFC00013, 0xFFFFF8F7,
        0xFF2A1614,
    }},
};

// Pads to eight digits so that alpha is kept: 0xFF052C91 gives #FF052C91, and a seed without
// alpha, 0x052C91, gives #00052C91.
QString hex(QRgb argb) { return QStringLiteral("#%1").arg(argb, 8, 16, QLatin1Char('0')).toUpper(); }

} // namespace

// There are no fields, so each test can run alone and in any order.
class SchemeTest : public QObject {
    Q_OBJECT

private slots:
    void fidelitySchemeMatchesReference_data()
    {
        QTest::addColumn<int>("index");
        // The count comes from the array, so a new table gets its rows without a change here.
        for (int i = 0; i < int(std::size(references)); ++i) {
            const ReferenceScheme& ref = references[i];
            // mid(3) drops the # and the two alpha digits: #00052C91 becomes 052C91, and the row
            // is called "052C91 dark".
            QTest::addRow("%s %s", qPrintable(hex(ref.seed).mid(3)), ref.dark ? "dark" : "light") << i;
        }
    }

    void fidelitySchemeMatchesReference()
    {
        QFETCH(int, index);
        const ReferenceScheme& ref = references[index];
        const ColorScheme scheme = fidelityScheme(ref.seed, ref.dark);
        // Mismatches are collected rather than compared one by one, so a single run names all the
        // roles that differ.
        QStringList wrong;
        for (size_t i = 0; i < colorRoleCount; ++i) {
            const ColorRole& role = colorRoles()[i];
            // role.member is a pointer to a member of ColorScheme, which lets one loop read every
            // role without naming its field.
            if (scheme.*role.member != ref.colors[i])
                wrong << QStringLiteral("%1 %2 (expected %3)")
                             .arg(QLatin1String(role.name), hex(scheme.*role.member), hex(ref.colors[i]));
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(", "))));
    }

    // The fidelity variant keeps the seed itself as the primary container.
    void seedIsThePrimaryContainer()
    {
        // All 32 bits are compared, so brandSeed has to include alpha 0xFF. The result depends on
        // the seed: neither of the #EF071C tables above contains 0xFFEF071C.
        QCOMPARE(fidelityScheme(brandSeed, true).primaryContainer, brandSeed);
        QCOMPARE(fidelityScheme(brandSeed, false).primaryContainer, brandSeed);
    }

    void themeTakesTertiaryFromTheAccentSeed_data()
    {
        QTest::addColumn<Brightness>("brightness");
        QTest::newRow("dark") << Brightness::dark;
        QTest::newRow("light") << Brightness::light;
    }

    void themeTakesTertiaryFromTheAccentSeed()
    {
        QFETCH(Brightness, brightness);
        const bool dark = brightness == Brightness::dark;
        const ThemeData theme = buildTheme(brightness);
        const ColorScheme blue = fidelityScheme(brandSeed, dark);
        const ColorScheme red = fidelityScheme(brandAccentSeed, dark);

        QCOMPARE(theme.brightness, brightness);
        // The tertiary group comes from the primary group of the red scheme, not from its tertiary
        // one. These four are compared singly first because the comparison of whole schemes below
        // cannot say which role differs.
        QCOMPARE(hex(theme.colors.tertiary), hex(red.primary));
        QCOMPARE(hex(theme.colors.onTertiary), hex(red.onPrimary));
        QCOMPARE(hex(theme.colors.tertiaryContainer), hex(red.primaryContainer));
        QCOMPARE(hex(theme.colors.onTertiaryContainer), hex(red.onPrimaryContainer));
        // Everything else is the blue seed's scheme.
        ColorScheme expected = blue;
        expected.tertiary = red.primary;
        expected.onTertiary = red.onPrimary;
        expected.tertiaryContainer = red.primaryContainer;
        expected.onTertiaryContainer = red.onPrimaryContainer;
        // Only four roles were replaced in the expected scheme, so a buildTheme that takes any
        // further colour from the red seed fails here.
        QVERIFY(theme.colors == expected);

        QCOMPARE(hex(theme.pageBackground), hex(blue.surface));
        QCOMPARE(hex(theme.titleBarBackground), hex(blue.surface));
        QVERIFY(!theme.titleBarSurfaceTint);
        QVERIFY(!theme.titleBarCentersTitle);
        QCOMPARE(theme.filledButtonRadius, 14.0);
        QCOMPARE(theme.listRowHorizontalPadding, 16.0);
        // QCOMPARE allows doubles a relative error, which is nothing at zero, so only an exact 0.0
        // passes.
        QCOMPARE(theme.listRowVerticalPadding, 0.0);
        QVERIFY(theme.material3);
    }

    void applicationThemeIsDark() { QCOMPARE(appTheme().brightness, Brightness::dark); }

    // HCT coordinates of a few colours (same reference library), and back to the same colour.
    void hctRoundTrip_data()
    {
        QTest::addColumn<QRgb>("argb");
        QTest::addColumn<double>("hue");
        QTest::addColumn<double>("chroma");
        QTest::addColumn<double>("tone");
        QTest::newRow("#052C91") << QRgb(0xFF052C91) << 275.7445331273331 << 55.553152112511896 << 23.263819437271025;
        QTest::newRow("#EF071C") << QRgb(0xFFEF071C) << 24.616631104966956 << 105.6802587682429 << 50.199903196353105;
        // White and mid grey are not quite colourless in HCT: their chroma is about 2.87 and 1.90,
        // so their hue near 209.49 is well defined and is checked. Only the black row skips the
        // hue.
        QTest::newRow("#FFFFFF") << QRgb(0xFFFFFFFF) << 209.49195947383808 << 2.8690352036774005 << 100.0;
        QTest::newRow("#000000") << QRgb(0xFF000000) << 0.0 << 0.0 << 0.0;
        QTest::newRow("#0342BD") << QRgb(0xFF0342BD) << 273.7351626303557 << 64.25318852749575 << 33.11380245625508;
        QTest::newRow("#861E79") << QRgb(0xFF861E79) << 338.8122316876898 << 63.59740733192575 << 32.65097528629514;
        QTest::newRow("#808080") << QRgb(0xFF808080) << 209.4938255695562 << 1.8960216149953222 << 53.58501345216902;
        QTest::newRow("#00FF00") << QRgb(0xFF00FF00) << 142.13989350764564 << 108.41006052028888 << 87.73703347354422;
    }

    void hctRoundTrip()
    {
        QFETCH(QRgb, argb);
        QFETCH(double, hue);
        QFETCH(double, chroma);
        QFETCH(double, tone);
        const Hct hct = Hct::fromArgb(argb);
        if (chroma > 0.0001) // the hue of black is meaningless
            QVERIFY2(qAbs(hct.hue() - hue) < 1e-9, qPrintable(QString::number(hct.hue(), 'g', 17)));
        QVERIFY2(qAbs(hct.chroma() - chroma) < 1e-9, qPrintable(QString::number(hct.chroma(), 'g', 17)));
        QVERIFY2(qAbs(hct.tone() - tone) < 1e-9, qPrintable(QString::number(hct.tone(), 'g', 17)));
        // The way back starts from the computed coordinates, not from the row's, and must end at
        // exactly the same colour.
        QCOMPARE(hex(Hct::from(hct.hue(), hct.chroma(), hct.tone()).argb()), hex(argb));
    }

    // Asking for more chroma than sRGB has keeps hue and tone and gives the most chroma there is.
    void hctClampsChromaToTheGamut()
    {
        // Chroma 200 is far out of reach at this hue and tone; the highest in the rows above is
        // about 108.4, for pure green.
        const Hct wanted = Hct::from(275.7, 200, 50);
        QVERIFY(qAbs(wanted.tone() - 50) < 0.5);
        QVERIFY(qAbs(wanted.hue() - 275.7) < 2);
        QVERIFY(wanted.chroma() < 200);
        // Shows that the chroma found is close to the limit and not just some lower value: if it
        // were 60, asking for 65 could give at most 60.5.
        QVERIFY(Hct::from(275.7, wanted.chroma() + 5, 50).chroma() <= wanted.chroma() + 0.5);
    }

    void contrastOfTones()
    {
        // The ratio is (lighter luminance + 5) / (darker luminance + 5), with luminance from 0 to
        // 100: black and white give 105 / 5 = 21, and equal tones give 1.
        QCOMPARE(contrastRatioOfTones(0, 100), 21.0);
        QCOMPARE(contrastRatioOfTones(40, 40), 1.0);
        const double light = lighterTone(40, 4.5);
        QVERIFY(light > 40 && contrastRatioOfTones(light, 40) >= 4.5);
        const double dark = darkerTone(60, 4.5);
        // The lower bound rules out -1, the answer for "no such tone". The darker tone is passed
        // first here and the lighter one first above, so the ratio must not depend on the order.
        QVERIFY(dark >= 0 && dark < 60 && contrastRatioOfTones(dark, 60) >= 4.5);
        // Tone 95 has a luminance of about 87.6, so even white reaches only 105 / 92.6, about
        // 1.13. Tone 5 against black gives about 1.11.
        QCOMPARE(lighterTone(95, 7), -1.0); // nothing is light enough
        QCOMPARE(darkerTone(5, 7), -1.0);   // nothing is dark enough
    }
};

// Runs with a QCoreApplication only, so no display is needed, and tests that open windows cannot
// be added here.
QTEST_GUILESS_MAIN(SchemeTest)
#include "test_scheme.moc"
