// The brand mark's painting and the lockup, rendered offscreen. Set TARVELO_GRAB_DIR to keep the
// rendered pictures as PNG files for a look.
#include "ui/components/brand.h"
#include "ui/theme/icon_font.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRawFont>
#include <QSignalSpy>
#include <QTest>

using namespace tarvelo;

namespace {

// The canvas starts fully transparent, so a pixel with non-zero alpha in the result was put there
// by paintOstraneMark. The tests for gaps, bounds and rounded corners rest on this.
QImage paintMark(QSize canvas)
{
    QImage image(canvas, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintOstraneMark(painter, QSizeF(canvas));
    return image;
}

// The smallest rectangle holding every pixel that is not fully transparent.
QRect paintedBounds(const QImage& image)
{
    // A default QRect is null, and uniting a null rectangle with another gives the other one. The
    // first painted pixel therefore sets the bounds and later ones widen them; a blank image
    // returns the null rectangle.
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// HexArgb keeps the alpha in the text, as in "#ff052c91", so a failure message tells a transparent
// pixel from an opaque black one.
QString name(QRgb argb) { return QColor::fromRgba(argb).name(QColor::HexArgb); }

// Does nothing while the variable is unset or empty. QVERIFY returns only from this helper, so
// after a failed save the test is marked as failed but the caller carries on with its own checks.
void keep(const QImage& image, const QString& file)
{
    const QString dir = qEnvironmentVariable("TARVELO_GRAB_DIR");
    if (!dir.isEmpty())
        QVERIFY(image.save(QDir(dir).filePath(file)));
}

} // namespace

// The mark tests paint into a plain QImage and read pixels back, mostly on a 240 px canvas where
// one unit is 10 px. The last test needs a window and the QML engine, since it checks how the
// lockup places the mark and its texts.
class BrandTest : public QObject {
    Q_OBJECT

private slots:
    void iconFontIsBuiltIn()
    {
        QCOMPARE(materialIconsFamily(), QStringLiteral("Material Icons"));
        // QRawFont stands for the one physical font the family resolves to, so the glyph has to be
        // in that font itself. The uint cast picks the overload that takes a UCS-4 code point.
        QRawFont font = QRawFont::fromFont(QFont(materialIconsFamily()));
        QVERIFY(font.supportsCharacter(uint(0xE0B0))); // "call"
    }

    void cyrillicHasAFont()
    {
        // A raw font does no fallback to other fonts: the application's default font must hold
        // each of these characters, the space included.
        const QRawFont font = QRawFont::fromFont(QGuiApplication::font());
        for (const QChar c : QStringLiteral("Звонок ёЖ"))
            QVERIFY2(font.supportsCharacter(c), qPrintable(QString(c)));
    }

    // The unit is the shorter side / 24; the mark fills units 2..22 from the top-left corner and
    // the rest of a longer canvas stays empty.
    void markUsesTheShorterSide_data()
    {
        QTest::addColumn<QSize>("canvas");
        QTest::addColumn<QRect>("bounds");
        // The shorter side is 24, so a unit is 1 px and the mark covers 2..22, which is 20 px each
        // way. At 96x96 a unit is 4 px, giving 8..88, or 80 px.
        QTest::newRow("48x24") << QSize(48, 24) << QRect(2, 2, 20, 20);
        QTest::newRow("24x48") << QSize(24, 48) << QRect(2, 2, 20, 20);
        QTest::newRow("96x96") << QSize(96, 96) << QRect(8, 8, 80, 80);
    }

    void markUsesTheShorterSide()
    {
        QFETCH(QSize, canvas);
        QFETCH(QRect, bounds);
        // Equality is exact, and a faint anti-aliased pixel counts as painted, so the mark may not
        // spill even one pixel past its box.
        QCOMPARE(paintedBounds(paintMark(canvas)), bounds);
    }

    // Pixel colours at u = 10, away from anti-aliased edges.
    void markTiles_data()
    {
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<QRgb>("color");
        // Tile 1 covers units 2..12, so its centre is unit 7, pixel 70. Pixel 119 is the last one
        // before unit 12 and is still filled, which shows that this corner is not rounded.
        QTest::newRow("tile 1 centre") << QPoint(70, 70) << qRgb(0x05, 0x2C, 0x91);
        QTest::newRow("tile 1 square corner") << QPoint(119, 119) << qRgb(0x05, 0x2C, 0x91);
        QTest::newRow("tile 2 centre") << QPoint(185, 55) << qRgb(0xEF, 0x07, 0x1C);
        QTest::newRow("tile 3 centre") << QPoint(55, 185) << qRgb(0x03, 0x42, 0xBD);
        // The three gradient points run from the left edge of tile 4 to its right edge: red climbs
        // 134, 204, 236 while blue falls 121, 62, 27. A reversed or flat gradient fails at least
        // one of them.
        QTest::newRow("tile 4 gradient start") << QPoint(121, 165) << qRgb(0x86, 0x1E, 0x79);
        QTest::newRow("tile 4 gradient middle") << QPoint(170, 123) << qRgb(0xCC, 0x11, 0x3E);
        QTest::newRow("tile 4 gradient end") << QPoint(219, 170) << qRgb(0xEC, 0x09, 0x1B);
        QTest::newRow("tile 4 square corner") << QPoint(120, 120) << qRgb(0x86, 0x1E, 0x79);
        // The tiles keep their gaps: 12..15 between tiles 1 and 2, 9..12 between 2 and 4.
        QTest::newRow("gap 1-2") << QPoint(135, 50) << qRgba(0, 0, 0, 0);
        // Units 9..12 are pixels 90..120 on this canvas, and 105 is their middle, well away from
        // both tiles' soft edges.
        QTest::newRow("gap 2-4") << QPoint(185, 105) << qRgba(0, 0, 0, 0);
        QTest::newRow("gap 3-4") << QPoint(105, 185) << qRgba(0, 0, 0, 0);
        QTest::newRow("gap 1-3") << QPoint(50, 135) << qRgba(0, 0, 0, 0);
        // Pixel 20 is where unit 2 begins, so this point is inside the tile's bounding box. It is
        // transparent only because the corner is cut round; the same holds for 219 at the far side
        // of tile 4.
        QTest::newRow("rounded corner of tile 1") << QPoint(20, 20) << qRgba(0, 0, 0, 0);
        QTest::newRow("rounded corner of tile 4") << QPoint(219, 219) << qRgba(0, 0, 0, 0);
    }

    void markTiles()
    {
        QFETCH(QPoint, point);
        QFETCH(QRgb, color);
        const QImage image = paintMark(QSize(240, 240));
        keep(image, QStringLiteral("mark-240.png"));
        const QRgb actual = image.pixel(point);
        // Three steps per channel leave room for rounding in the gradient and the rasteriser.
        // Alpha is held to the same limit, so a transparent pixel cannot pass for a dark opaque
        // one.
        const auto near = [](int a, int b) { return qAbs(a - b) <= 3; };
        QVERIFY2(near(qRed(actual), qRed(color)) && near(qGreen(actual), qGreen(color))
                     && near(qBlue(actual), qBlue(color)) && near(qAlpha(actual), qAlpha(color)),
                 qPrintable(name(actual) + QStringLiteral(" instead of ") + name(color)));
    }

    // The glyph is white and lies within its box, (13.55 - 9.192 / 8) u plus 9.192 u on both axes.
    void markGlyphIsWhite()
    {
        const QImage image = paintMark(QSize(240, 240));
        // 9.192 * 3 / 24 is 1.149, so the box starts at 12.401 units, pixel 124.01, and ends at
        // 215.93. That is inside tile 4, which covers 120..220.
        const double start = (13.55 - 9.192 * 3 / 24) * 10;
        const QRectF box(start, start, 91.92, 91.92);
        int white = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Only pure opaque white counts. Edge pixels blended with the tile behind them are
                // skipped, so anti-aliasing cannot push the glyph out of its box.
                if (image.pixel(x, y) != qRgb(255, 255, 255))
                    continue;
                ++white;
                QVERIFY2(box.contains(QPointF(x + 0.5, y + 0.5)), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
            }
        }
        // Without a minimum the test would pass when no glyph is painted at all, because the loop
        // would find nothing to check.
        QVERIFY2(white > 500, qPrintable(QString::number(white)));
    }

    void markItemIsASquareOfItsSize()
    {
        OstraneMark mark;
        QCOMPARE(mark.implicitWidth(), 24.0);
        // The spy has to be connected before the size is set, or it would miss the signal. One
        // change must give one signal.
        QSignalSpy changed(&mark, &OstraneMark::markSizeChanged);
        mark.setMarkSize(96);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(mark.implicitWidth(), 96.0);
        QCOMPARE(mark.implicitHeight(), 96.0);
    }

    // The mark and the lockup in a real scene, as the screens show them.
    void lockupRenders()
    {
        QQuickView view;
        // The import path must be known before setData, which resolves the imports while it
        // compiles the text.
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.setColor(QColor(0x12, 0x13, 0x19));
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        QQmlComponent component(view.engine());
        component.setData(R"(
            import QtQuick
            import Tarvelo
            Rectangle {
                width: lockup.width + 32; height: lockup.height + 32
                color: Theme.surface
                BrandLockup { id: lockup; objectName: "lockup"; x: 16; y: 16; markSize: 96; showOrganization: true }
            })", QUrl::fromLocalFile(QDir::current().filePath(QStringLiteral("lockup.qml"))));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        auto* root = qobject_cast<QQuickItem*>(component.create());
        QVERIFY(root);
        view.setContent(component.url(), &component, root);
        view.show();
        // The grab needs a window that is on screen and able to render, so the test waits for
        // exposure first.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QImage image = view.grabWindow();
        keep(image, QStringLiteral("lockup-96.png"));

        auto* lockup = root->findChild<QQuickItem*>(QStringLiteral("lockup"));
        QVERIFY(lockup);
        QCOMPARE(lockup->height(), 96.0);
        // The mark at 96 px: u = 4, tile 1 centred on (16 + 28, 16 + 28).
        QCOMPARE(name(image.pixel(16 + 28, 16 + 28)), name(qRgb(0x05, 0x2C, 0x91)));
        // The texts start 10 px after the mark.
        const int textLeft = 16 + 96 + 10;
        QRect text;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 16 + 96; x < image.width(); ++x)
                if (image.pixel(x, y) != qRgb(0x12, 0x13, 0x19))
                    text |= QRect(x, y, 1, 1);
        QVERIFY(!text.isEmpty());
        // The scan starts at column 112, just right of the mark, and treats any colour other than
        // the surface as text. The first such column should be 122; two pixels of slack allow for
        // the first glyph's side bearing and soft edges.
        QVERIFY2(qAbs(text.left() - textLeft) <= 2, qPrintable(QString::number(text.left())));
    }
};

QTEST_MAIN(BrandTest)
#include "test_brand.moc"
