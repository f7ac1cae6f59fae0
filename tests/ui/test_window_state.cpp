// The window's size, place and the list's width come back at the next start of the same
// profile, fitted to the screens attached (two offscreen screens side by side: the primary
// 1024×768 at the origin, 1280×1024 to its right); a damaged file is kept aside and the
// defaults are used.
#include "ui/shell/window_state.h"

#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvelo;

namespace {

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// One start of the application: a window of the default size and its state.
struct Start {
    explicit Start(const QString& directory)
    {
        window.resize(420, 760);
        state.setDirectory(directory);
        state.setWindow(&window);
        state.componentComplete();
    }
    QQuickWindow window;
    WindowState state;
};

} // namespace

class WindowStateTest : public QObject {
    Q_OBJECT

private slots:
    void comesBackAtTheNextStart()
    {
        QTemporaryDir dir;
        {
            Start first(dir.path());
            QCOMPARE(first.state.paneWidth(), WindowState::defaultPaneWidth);
            first.window.resize(1000, 700);
            first.state.setPaneWidth(420);
            first.state.setCallFullWindow(true);
        } // written when the application closes at the latest
        Start second(dir.path());
        QCOMPARE(second.window.size(), QSize(1000, 700));
        QCOMPARE(second.state.paneWidth(), 420);
        QVERIFY(second.state.callFullWindow());
    }

    // The application's objects live until the process ends: closing the window writes.
    void closingTheWindowWrites()
    {
        QTemporaryDir dir;
        auto first = std::make_unique<Start>(dir.path());
        first->window.show();
        first->window.resize(900, 700);
        QTest::qWait(100); // the platform applies the size (the write waits longer than this)
        QVERIFY(!QFile::exists(WindowState::fileIn(dir.path())));
        first->window.hide();
        QVERIFY(QFile::exists(WindowState::fileIn(dir.path())));
        first.release(); // as in the application, never destroyed
        Start second(dir.path());
        QCOMPARE(second.window.size(), QSize(900, 700));
    }

    void damagedOrTooSmallIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("damaged");
        QTest::newRow("not json") << QByteArray("{\"width\":") << true;
        QTest::newRow("not an object") << QByteArray("[1280, 820]") << true;
        QTest::newRow("too small") << QByteArray(R"({"width":10,"height":10,"paneWidth":"wide"})") << true;
        QTest::newRow("too small, well formed") << QByteArray(R"({"width":10,"height":600,"paneWidth":300})") << false;
        QTest::newRow("size in text") << QByteArray(R"({"width":"900","height":700})") << true;
        QTest::newRow("fraction") << QByteArray(R"({"width":900.5,"height":700})") << true;
        QTest::newRow("place in text") << QByteArray(R"({"width":600,"height":560,"x":"10","y":0})") << true;
        QTest::newRow("full window as a number") << QByteArray(R"({"width":600,"height":560,"callFullWindow":1})") << true;
    }
    void damagedOrTooSmallIsIgnored()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, damaged);
        QTemporaryDir dir;
        const QString path = WindowState::fileIn(dir.path());
        writeFile(path, content);
        Start start(dir.path());
        QCOMPARE(start.window.size(), QSize(420, 760));
        QCOMPARE(start.state.paneWidth(), damaged ? WindowState::defaultPaneWidth : 300);
        QFile copy(path + QStringLiteral(".damaged"));
        QCOMPARE(copy.exists(), damaged);
        if (damaged) {
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), content);
        }
    }

    // A size no screen shows (a file from a larger monitor, or written by hand) opens at the
    // screen's size; a place off every screen is left to the window manager; a place partly
    // off the screen moves the whole window onto it.
    void fittedToTheScreen_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("position"); // (-1, -1): not placed

        const QPoint unplaced(-1, -1);
        QTest::newRow("fits") << QByteArray(R"({"width":640,"height":560,"x":20,"y":30})") << QSize(640, 560) << QPoint(20, 30);
        QTest::newRow("32767 square") << QByteArray(R"({"width":32767,"height":32767})") << QSize(1024, 768) << unplaced;
        QTest::newRow("100000 square") << QByteArray(R"({"width":100000,"height":100000})") << QSize(1024, 768) << unplaced;
        QTest::newRow("beyond any integer")
            << QByteArray(R"({"width":18446744073709551615,"height":9223372036854775807,"x":-9223372036854775807,"y":0})")
            << QSize(1024, 768) << unplaced;
        QTest::newRow("too wide") << QByteArray(R"({"width":5000,"height":560})") << QSize(1024, 560) << unplaced;
        QTest::newRow("mostly on the primary") << QByteArray(R"({"width":400,"height":560,"x":700,"y":500})")
                                               << QSize(400, 560) << QPoint(624, 208);
        QTest::newRow("large, on the second") << QByteArray(R"({"width":2000,"height":2000,"x":1500,"y":100})")
                                              << QSize(1280, 1024) << QPoint(1024, 0);
        QTest::newRow("on no screen") << QByteArray(R"({"width":640,"height":560,"x":-5000,"y":-5000})") << QSize(640, 560) << unplaced;
        QTest::newRow("below the primary") << QByteArray(R"({"width":600,"height":560,"x":100,"y":900})") << QSize(600, 560) << unplaced;
    }
    void fittedToTheScreen()
    {
        QFETCH(QByteArray, content);
        QFETCH(QSize, size);
        QFETCH(QPoint, position);
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1024, 768));
        QTemporaryDir dir;
        writeFile(WindowState::fileIn(dir.path()), content);

        const auto placement = WindowState::placementIn(dir.path());
        QVERIFY(placement);
        QCOMPARE(placement->size, size);
        QCOMPARE(placement->position.value_or(QPoint(-1, -1)), position);

        Start start(dir.path());
        QCOMPARE(start.window.size(), size);
        if (placement->position)
            QCOMPARE(start.window.position(), position);
        QVERIFY(!QFile::exists(WindowState::fileIn(dir.path()) + QStringLiteral(".damaged")));
    }

    // The place the window was moved to comes back; before the window was ever shown it has
    // no place of its own to remember.
    void placeComesBack()
    {
        QTemporaryDir dir;
        {
            Start first(dir.path());
            first.window.resize(500, 560);
            first.state.setPaneWidth(300);
        }
        QVERIFY(!WindowState::placementIn(dir.path())->position);
        {
            Start second(dir.path());
            second.window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&second.window));
            second.window.setPosition(120, 16);
            QTRY_COMPARE(second.window.position(), QPoint(120, 16));
        }
        Start third(dir.path());
        QCOMPARE(third.window.size(), QSize(500, 560));
        QCOMPARE(third.window.position(), QPoint(120, 16));
        QCOMPARE(third.state.paneWidth(), 300);
    }
};

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    QFile screens(dir.filePath(QStringLiteral("screens.json")));
    if (!screens.open(QIODevice::WriteOnly))
        return 1;
    screens.write(R"({"screens":[
        {"name":"primary","x":0,"y":0,"width":1024,"height":768,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1},
        {"name":"second","x":1024,"y":0,"width":1280,"height":1024,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
    screens.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.fileName().toLocal8Bit());
    QGuiApplication app(argc, argv);
    WindowStateTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_window_state.moc"
