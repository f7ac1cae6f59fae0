// The window's size and the list's width come back at the next start of the same profile;
// a damaged file is ignored.
#include "ui/shell/window_state.h"

#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvelo;

namespace {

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
            first.window.resize(1280, 820);
            first.state.setPaneWidth(420);
            first.state.setCallFullWindow(true);
        } // written when the application closes at the latest
        Start second(dir.path());
        QCOMPARE(second.window.size(), QSize(1280, 820));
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
        QTest::newRow("not json") << QByteArray("{\"width\":");
        QTest::newRow("not an object") << QByteArray("[1280, 820]");
        QTest::newRow("too small") << QByteArray(R"({"width":10,"height":10,"paneWidth":"wide"})");
    }
    void damagedOrTooSmallIsIgnored()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QFile file(WindowState::fileIn(dir.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        Start start(dir.path());
        QCOMPARE(start.window.size(), QSize(420, 760));
        QCOMPARE(start.state.paneWidth(), WindowState::defaultPaneWidth);
    }
};

QTEST_MAIN(WindowStateTest)
#include "test_window_state.moc"
