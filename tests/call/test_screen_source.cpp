// What a shared screen is and how fast it goes out: the command line's targets, the frame
// rate the rate control leaves it at each bit rate, and where a session's screen is read from.
#include "call/screen_source.h"

#include "child_process.h"

#include <QDBusConnection>
#include <QTemporaryFile>
#include <QTest>

using namespace tarvelo;

Q_DECLARE_METATYPE(std::optional<tarvelo::ScreenTarget>)
Q_DECLARE_METATYPE(tarvelo::ScreenPortal::Capture)

class TestScreenSource : public QObject {
    Q_OBJECT

    QTemporaryFile _config;
    QProcess _bus;

private slots:
    void initTestCase()
    {
        // A session bus of the test's own, where the desktop portal's name can come and go; it
        // starts no services (the machine's own portal, if it has one, is not asked).
        QVERIFY(_config.open());
        _config.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                      "</busconfig>");
        _config.flush();
        endsWithTheTest(_bus);
        _bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + _config.fileName(),
                                                   QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        QVERIFY(_bus.waitForReadyRead(10000));
        qputenv("DBUS_SESSION_BUS_ADDRESS", _bus.readLine().trimmed());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void cleanupTestCase()
    {
        _bus.kill();
        _bus.waitForFinished();
    }

    void captureOfTheSession_data()
    {
        QTest::addColumn<QByteArray>("sessionType");
        QTest::addColumn<QByteArray>("wayland");
        QTest::addColumn<QByteArray>("x11");
        QTest::addColumn<bool>("portal");
        QTest::addColumn<ScreenPortal::Capture>("capture");
        using C = ScreenPortal::Capture;
        QTest::newRow("X session") << QByteArray("x11") << QByteArray() << QByteArray(":0") << true << C::x11;
        // XWayland's display sees only the X clients' windows.
        QTest::newRow("Wayland beside XWayland") << QByteArray("wayland") << QByteArray("wayland-0") << QByteArray(":0")
                                                 << true << C::waylandPortal;
        QTest::newRow("Wayland display, no session type") << QByteArray() << QByteArray("wayland-0") << QByteArray()
                                                          << true << C::waylandPortal;
        QTest::newRow("Wayland without a portal, XWayland") << QByteArray("wayland") << QByteArray("wayland-0")
                                                            << QByteArray(":0") << false << C::x11;
        QTest::newRow("Wayland without a portal") << QByteArray("wayland") << QByteArray("wayland-0") << QByteArray()
                                                  << false << C::none;
        QTest::newRow("no display") << QByteArray() << QByteArray() << QByteArray() << true << C::none;
    }
    void captureOfTheSession()
    {
        QFETCH(QByteArray, sessionType);
        QFETCH(QByteArray, wayland);
        QFETCH(QByteArray, x11);
        QFETCH(bool, portal);
        QFETCH(ScreenPortal::Capture, capture);
        const QString name = QStringLiteral("org.freedesktop.portal.Desktop");
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(name);
        if (portal)
            QVERIFY(bus.registerService(name));
        const auto set = [](const char* variable, const QByteArray& value) {
            value.isEmpty() ? qunsetenv(variable) : qputenv(variable, value);
        };
        set("XDG_SESSION_TYPE", sessionType);
        set("WAYLAND_DISPLAY", wayland);
        set("DISPLAY", x11);
        QCOMPARE(ScreenPortal::available(), capture);
    }

    void targets_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<ScreenTarget>>("target");
        using T = std::optional<ScreenTarget>;
        QTest::newRow("whole screen") << QString() << T(ScreenTarget{});
        QTest::newRow("display") << QStringLiteral(":1") << T(ScreenTarget{QStringLiteral(":1"), 0});
        QTest::newRow("display and screen") << QStringLiteral(":0.1") << T(ScreenTarget{QStringLiteral(":0.1"), 0});
        QTest::newRow("host display") << QStringLiteral("localhost:10") << T(ScreenTarget{QStringLiteral("localhost:10"), 0});
        QTest::newRow("hex window") << QStringLiteral("0x1a00007") << T(ScreenTarget{QString(), 0x1a00007});
        QTest::newRow("upper hex window") << QStringLiteral("0X1A00007") << T(ScreenTarget{QString(), 0x1a00007});
        QTest::newRow("decimal window") << QStringLiteral("27262983") << T(ScreenTarget{QString(), 27262983});
        QTest::newRow("desktop portal") << QStringLiteral("portal") << T(ScreenTarget{QString(), 0, true});
        // The root window is the whole screen's business, not a window's.
        QTest::newRow("window 0") << QStringLiteral("0x0") << T();
        QTest::newRow("beyond X ids") << QStringLiteral("0x20000000") << T();
        QTest::newRow("negative") << QStringLiteral("-5") << T();
        QTest::newRow("word") << QStringLiteral("window") << T();
        QTest::newRow("display without number") << QStringLiteral(":") << T();
        QTest::newRow("shell text") << QStringLiteral(":0;rm -rf") << T();
    }
    void targets()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<ScreenTarget>, target);
        QCOMPARE(parseScreenTarget(text), target);
    }

    void frameRateFallsBeforeTheBitRateRunsOut_data()
    {
        QTest::addColumn<int>("kbps");
        QTest::addColumn<int>("frameRate");
        QTest::newRow("above full") << 1500 << screenMaxFrameRate;
        QTest::newRow("full") << screenFullRateKbps << screenMaxFrameRate;
        QTest::newRow("half way") << (120 + screenFullRateKbps) / 2 << 10;
        QTest::newRow("floor") << 120 << screenMinFrameRate;
        QTest::newRow("below floor") << 50 << screenMinFrameRate;
        QTest::newRow("nothing yet") << 0 << screenMinFrameRate;
    }
    void frameRateFallsBeforeTheBitRateRunsOut()
    {
        QFETCH(int, kbps);
        QFETCH(int, frameRate);
        QCOMPARE(screenFrameRate(kbps, RateLimits{.minVideoKbps = 120}), frameRate);
    }

    void frameRateNeverRisesAsTheBitRateFalls()
    {
        const RateLimits limits{.minVideoKbps = 120};
        int last = screenMaxFrameRate;
        for (int kbps = 1500; kbps >= 0; kbps -= 10) {
            const int rate = screenFrameRate(kbps, limits);
            QVERIFY2(rate <= last && rate >= screenMinFrameRate, qPrintable(QString::number(kbps)));
            last = rate;
        }
    }
};

QTEST_GUILESS_MAIN(TestScreenSource)
#include "test_screen_source.moc"
