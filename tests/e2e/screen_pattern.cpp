// A window of known content for the screen sharing tests: eight vertical bars of full colours
// (white, yellow, cyan, green, magenta, red, blue, black) filling the window, drawn on the
// X display it is started on. Prints "XID 0x…" once the window is on screen, then runs until
// it is ended.
//
//   screen_pattern [WIDTH HEIGHT]
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <cstdio>

namespace {

constexpr QRgb bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};

class Pattern : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const int count = int(std::size(bars));
        for (int i = 0; i < count; ++i) {
            const int left = width() * i / count;
            const int right = width() * (i + 1) / count;
            painter.fillRect(left, 0, right - left, height(), QColor(bars[i]));
        }
        if (!_shown) {
            _shown = true;
            // After the first paint has reached the server.
            QTimer::singleShot(200, this, [this] {
                std::printf("XID 0x%llx\n", static_cast<unsigned long long>(winId()));
                std::fflush(stdout);
            });
        }
    }

private:
    bool _shown = false;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    Pattern window;
    window.setTitle(QStringLiteral("screen pattern"));
    window.setPosition(0, 0);
    window.resize(args.size() >= 3 ? args[1].toInt() : 640, args.size() >= 3 ? args[2].toInt() : 360);
    window.show();
    return app.exec();
}
