// The application itself in the system tray, as a desktop runs it: the real binary on an X
// server of the test's own, on the session bus of its keyring session, where this test is the
// desktop: the tray's watcher and panel (over StatusNotifierItem and dbusmenu) and the window
// manager's close button (WM_DELETE_WINDOW). With a tray, closing the window leaves the
// application in the tray, the icon and its menu bring the window back, and the menu's
// "Выйти" ends it; without a tray, closing the window ends it.
#include "tray_panel.h"
#include "x_windows.h"

#include "../child_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <algorithm>

using namespace tarvelo::testing;

namespace {

// The pictures of an (iiay) array: each one's width and height, and whether its bytes are the
// 4 per pixel the protocol's ARGB32 says.
struct Picture {
    int width = 0;
    int height = 0;
    bool whole = false;
};

std::vector<Picture> readPictures(const QDBusArgument& argument)
{
    std::vector<Picture> pictures;
    argument.beginArray();
    while (!argument.atEnd()) {
        Picture picture;
        QByteArray bytes;
        argument.beginStructure();
        argument >> picture.width >> picture.height >> bytes;
        argument.endStructure();
        picture.whole = picture.width > 0 && picture.height > 0 && bytes.size() == 4LL * picture.width * picture.height;
        pictures.push_back(picture);
    }
    argument.endArray();
    return pictures;
}

bool hasWholePicture(const std::vector<Picture>& pictures)
{
    return std::any_of(pictures.begin(), pictures.end(), [](const Picture& p) { return p.whole; });
}

} // namespace

class TrayAppTest : public QObject {
    Q_OBJECT

    // Starts the application on a returning user's profile (its name given, its server on a
    // loopback port where nothing listens) and waits for its home screen and its window.
    void startApplication(const QString& profile)
    {
        const QString dir = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Tarvelo/profiles/") + profile;
        QVERIFY(QDir().mkpath(dir));
        QFile settings(dir + QStringLiteral("/settings.json"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write(R"({"contactsAllowed":false,"displayName":"Трей","serverOrigin":"localhost:9"})");
        settings.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(_display));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        environment.insert(QStringLiteral("TARVELO_FIRST_FRAME_REPORT"), QStringLiteral("1"));
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        _app = std::make_unique<QProcess>();
        endsWithTheTest(*_app);
        _app->setProcessEnvironment(environment);
        _app->setProcessChannelMode(QProcess::ForwardedChannels);
        _app->start(QStringLiteral(TARVELO_APP_BINARY), {QStringLiteral("--profile"), profile});
        QVERIFY(_app->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT((_windowId = windowOfApplication()) != 0, 30000);
        QTRY_VERIFY(_x->onScreen(_windowId));
    }

    // With a tray on the desktop: the application's item in it, empty on failure.
    QString startInTheTray(const QString& profile)
    {
        if (!_panelBus->registerService(watcherService))
            return {};
        const qsizetype before = _watcher.items().size();
        startApplication(profile);
        if (QTest::currentTestFailed()
            || !QTest::qWaitFor([&] { return _watcher.items().size() == before + 1; }, 10000))
            return {};
        const QString item = _watcher.items().last();
        // The item is the application's, not a leftover of an earlier one.
        if (qint64(_panelBus->interface()->servicePid(item).value()) != _app->processId())
            return {};
        return item;
    }

    unsigned long windowOfApplication() { return _x->windowOf(static_cast<pid_t>(_app->processId()), "Tarvelo"); }

    // Closes the window as its title bar's button does; with `stays`, the application is still
    // there a while later.
    void closeWindow(bool stays)
    {
        _x->askToClose(_windowId);
        QTRY_VERIFY(!_x->onScreen(_windowId));
        if (!stays)
            return;
        QTest::qWait(300);
        QCOMPARE(_app->state(), QProcess::Running);
    }

    void expectNormalEnd()
    {
        QTRY_COMPARE_WITH_TIMEOUT(_app->state(), QProcess::NotRunning, 10000);
        QCOMPARE(_app->exitStatus(), QProcess::NormalExit);
        QCOMPARE(_app->exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        _display = startXServer(_server);
        QVERIFY2(!_display.isEmpty(), "Xvfb did not start");
        _x = std::make_unique<XWindows>(_display.toStdString());
        QVERIFY(_x->connected());
        _panelBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel")));
        QVERIFY(_panelBus->isConnected());
        QVERIFY(_panelBus->registerObject(QStringLiteral("/StatusNotifierWatcher"), &_watcher,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                              | QDBusConnection::ExportAllProperties));
    }

    void cleanup()
    {
        if (_app && _app->state() != QProcess::NotRunning) {
            _app->kill();
            _app->waitForFinished();
        }
        _app.reset();
        _panelBus->unregisterService(watcherService);
    }

    void cleanupTestCase()
    {
        _panelBus->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        _panelBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
        _x.reset();
        stop(_server);
    }

    // The icon is in the tray with its picture and menu; the window closed goes to the tray,
    // and comes back by a click on the icon and by "Открыть Tarvelo"; "Выйти" ends the
    // application normally.
    void inTheTray()
    {
        const QString item = startInTheTray(QStringLiteral("tray"));
        QVERIFY(!item.isEmpty());
        const TrayPanel panel(*_panelBus, item);

        QCOMPARE(panel.itemProperty(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
        QVERIFY(hasWholePicture(readPictures(panel.itemProperty(QStringLiteral("IconPixmap")).value<QDBusArgument>())));
        const QDBusArgument tip = panel.itemProperty(QStringLiteral("ToolTip")).value<QDBusArgument>();
        QString tipIcon, tipTitle, tipText;
        tip.beginStructure();
        tip >> tipIcon;
        readPictures(tip);
        tip >> tipTitle >> tipText;
        tip.endStructure();
        QCOMPARE(tipTitle, QStringLiteral("Tarvelo"));
        QCOMPARE(panel.menuEntries().keys(), (QStringList{QStringLiteral("Выйти"), QStringLiteral("Открыть Tarvelo")}));

        closeWindow(true);
        QVERIFY(panel.activate().type() == QDBusMessage::ReplyMessage);
        QTRY_VERIFY(_x->onScreen(_windowId));

        closeWindow(true);
        QVERIFY(panel.click(QStringLiteral("Открыть Tarvelo")));
        QTRY_VERIFY(_x->onScreen(_windowId));
        QCOMPARE(_app->state(), QProcess::Running);

        // Quitting from the menu also works while the window is hidden.
        closeWindow(true);
        QVERIFY(panel.click(QStringLiteral("Выйти")));
        expectNormalEnd();
    }

    // A termination signal (the session ending, `kill`) ends the application normally whether
    // its window is open or in the tray: quitting closes the window rather than sending it to
    // the tray.
    void terminatedInTheTray_data()
    {
        QTest::addColumn<bool>("hidden");
        QTest::newRow("window open") << false;
        QTest::newRow("window in the tray") << true;
    }
    void terminatedInTheTray()
    {
        QFETCH(bool, hidden);
        QVERIFY(!startInTheTray(QStringLiteral("term")).isEmpty());
        if (hidden)
            closeWindow(true);
        _app->terminate();
        expectNormalEnd();
    }

    // No tray on the desktop: no icon is registered anywhere, and closing the window ends the
    // application normally.
    void withoutATray()
    {
        const qsizetype before = _watcher.items().size();
        startApplication(QStringLiteral("notray"));
        closeWindow(false);
        expectNormalEnd();
        QCOMPARE(_watcher.items().size(), before);
    }

private:
    Child _server;
    QByteArray _display;
    std::unique_ptr<XWindows> _x;
    std::unique_ptr<QDBusConnection> _panelBus;
    StatusNotifierWatcher _watcher;
    std::unique_ptr<QProcess> _app;
    unsigned long _windowId = 0;
};

QTEST_GUILESS_MAIN(TrayAppTest)

#include "test_tray_app.moc"
