// Draws the application icon from the brand mark's painter: one SVG for the scalable icon and
// one PNG per fixed size, laid out as the hicolor icon theme expects.
//
//   tarvelo-make-icons OUTPUT_DIR NAME SIZE...
//
// writes OUTPUT_DIR/scalable/apps/NAME.svg and OUTPUT_DIR/<SIZE>x<SIZE>/apps/NAME.png.
#include "ui/components/brand.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <QTextStream>

namespace {

constexpr int svgCanvas = 96; // a multiple of the mark's 24 units, so its edges land on whole numbers

bool writeSvg(const QString& path)
{
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(QSize(svgCanvas, svgCanvas));
    svg.setViewBox(QRect(0, 0, svgCanvas, svgCanvas));
    svg.setTitle(QStringLiteral("Tarvelo"));
    svg.setDescription(QStringLiteral("Tarvelo"));
    QPainter painter;
    if (!painter.begin(&svg))
        return false;
    tarvelo::paintOstraneMark(painter, QSizeF(svgCanvas, svgCanvas));
    return painter.end();
}

bool writePng(const QString& path, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    tarvelo::paintOstraneMark(painter, QSizeF(size, size));
    painter.end();
    return image.save(path, "PNG");
}

} // namespace

int main(int argc, char** argv)
{
    // Fonts need a GUI application; no window system is needed to paint into files.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        err << "usage: tarvelo-make-icons OUTPUT_DIR NAME SIZE...\n";
        return 2;
    }
    const QDir out(args.at(1));
    const QString name = args.at(2);

    const QString scalable = out.filePath(QStringLiteral("scalable/apps"));
    if (!QDir().mkpath(scalable) || !writeSvg(scalable + QLatin1Char('/') + name + QStringLiteral(".svg"))) {
        err << "cannot write the SVG icon under " << scalable << '\n';
        return 1;
    }
    for (const QString& text : args.mid(3)) {
        bool ok = false;
        const int size = text.toInt(&ok);
        const QString dir = out.filePath(QStringLiteral("%1x%1/apps").arg(size));
        if (!ok || size <= 0 || !QDir().mkpath(dir) || !writePng(dir + QLatin1Char('/') + name + QStringLiteral(".png"), size)) {
            err << "cannot write the " << text << " px icon\n";
            return 1;
        }
    }
    return 0;
}
