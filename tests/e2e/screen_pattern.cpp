// A window of known content for the screen sharing tests and bench, drawn on the X display it
// is started on: eight vertical bars of full colours (white, yellow, cyan, green, magenta,
// red, blue, black) filling the window; or a page of text, still or scrolling 60 px a second.
// Prints "XID 0x…" once the window is on screen, then runs until it is ended.
//
//   screen_pattern [WIDTH HEIGHT [bars|page|scroll]]
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <cstdio>

namespace {

constexpr QRgb bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};

class Pattern : public QRasterWindow {
public:
    explicit Pattern(QString mode) : _mode(std::move(mode))
    {
        if (_mode == QLatin1String("scroll")) {
            connect(&_tick, &QTimer::timeout, this, [this] {
                _offset += 1;
                update();
            });
            _tick.start(1000 / 60);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        if (_mode == QLatin1String("bars"))
            _bars(painter);
        else
            _page(painter);
        _announce();
    }

private:
    void _page(QPainter& painter)
    {
        painter.fillRect(0, 0, width(), height(), Qt::white);
        painter.setPen(Qt::black);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(15);
        painter.setFont(font);
        const int line = 22;
        for (int y = -(_offset % line), n = _offset / line; y < height(); y += line, ++n)
            painter.drawText(16, y + line, QStringLiteral("%1. Съешь же ещё этих мягких французских булок, да выпей чаю — "
                                                          "The quick brown fox jumps over the lazy dog %1")
                                               .arg(n));
    }

    void _bars(QPainter& painter)
    {
        const int count = int(std::size(bars));
        for (int i = 0; i < count; ++i) {
            const int left = width() * i / count;
            const int right = width() * (i + 1) / count;
            painter.fillRect(left, 0, right - left, height(), QColor(bars[i]));
        }
    }

    void _announce()
    {
        if (!_shown) {
            _shown = true;
            // After the first paint has reached the server.
            QTimer::singleShot(200, this, [this] {
                std::printf("XID 0x%llx\n", static_cast<unsigned long long>(winId()));
                std::fflush(stdout);
            });
        }
    }

    QString _mode;
    QTimer _tick;
    int _offset = 0;
    bool _shown = false;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    Pattern window(args.size() >= 4 ? args[3] : QStringLiteral("bars"));
    window.setTitle(QStringLiteral("screen pattern"));
    window.setPosition(0, 0);
    window.resize(args.size() >= 3 ? args[1].toInt() : 640, args.size() >= 3 ? args[2].toInt() : 360);
    window.show();
    return app.exec();
}
