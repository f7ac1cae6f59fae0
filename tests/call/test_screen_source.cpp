// What a shared screen is and how fast it goes out: the command line's targets, the frame
// rate the rate control leaves it at each bit rate, the frames of a still picture that reach
// the encoder, where a session's screen is read from, and the picker's pictures of a window on
// an X server of the test's own.
#include "call/screen_source.h"
#include "call/screen_thumbnails.h"

#include "child_process.h"

#include <QDBusConnection>
#include <QStandardPaths>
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
    // Frames every 100 ms (15 fps would do the same, less evenly): a page that changes goes
    // whole; a still one for a second, then one a second; a change and a key frame at once.
    void stillFrames_data()
    {
        QTest::addColumn<QString>("pictures"); // one letter a frame: its content
        QTest::addColumn<QString>("askAt");    // 'k' where a key frame is asked for before the frame
        QTest::addColumn<QString>("taken");    // 'x' taken, '.' held
        QTest::newRow("changing") << QStringLiteral("abcdefghij") << QString() << QStringLiteral("xxxxxxxxxx");
        QTest::newRow("still") << QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa") << QString()
                               << QStringLiteral("xxxxxxxxxx.........x.........x..");
        QTest::newRow("change after still") << QStringLiteral("aaaaaaaaaaaaaabbbbbbbbbbbb") << QString()
                                            << QStringLiteral("xxxxxxxxxx....xxxxxxxxxx..");
        QTest::newRow("key frame asked") << QStringLiteral("aaaaaaaaaaaaaaaaa")
                                         << QStringLiteral("            k    ")
                                         << QStringLiteral("xxxxxxxxxx..x....");
        // Back to an earlier picture is a change too.
        QTest::newRow("back and forth") << QStringLiteral("aaaaaaaaaaaaababab") << QString()
                                        << QStringLiteral("xxxxxxxxxx...xxxxx");
    }
    void stillFrames()
    {
        QFETCH(QString, pictures);
        QFETCH(QString, askAt);
        QFETCH(QString, taken);
        StillFrames still;
        QString got;
        for (qsizetype i = 0; i < pictures.size(); ++i) {
            if (i < askAt.size() && askAt[i] == u'k')
                still.askKeyFrame();
            // A frame's worth of bytes, all of its letter.
            const QByteArray frame(64 * 36, char(pictures[i].toLatin1()));
            got += still.take(frame, 5000 + i * 100) ? u'x' : u'.';
        }
        QCOMPARE(got, taken);
    }

    // The picker's picture of a window of colour bars (screen_pattern, 640×360 at the top left
    // of a 1024×768 display): scaled to fit, every bar its colour; the whole screen shows the
    // window in its corner; a window that is not there gives no picture, and the process lives on.
    void thumbnails()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            QSKIP("no Xvfb");
        QProcess server;
        endsWithTheTest(server);
        server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                              QStringLiteral("0"), QStringLiteral("1024x768x24"),
                                              QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QVERIFY(server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 10000);
        const QString display = QLatin1Char(':') + QString::fromLatin1(server.readLine()).trimmed();
        QProcess pattern;
        endsWithTheTest(pattern);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        pattern.setProcessEnvironment(environment);
        pattern.start(QStringLiteral(SCREEN_PATTERN), {QStringLiteral("640"), QStringLiteral("360"), QStringLiteral("bars")});
        QTRY_VERIFY_WITH_TIMEOUT(pattern.canReadLine(), 10000);
        const std::optional<ScreenTarget> window = parseScreenTarget(QString::fromLatin1(pattern.readLine()).mid(4));
        QVERIFY(window);

        const QRgb bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};
        const auto near = [](QRgb got, QRgb want) {
            return std::abs(qRed(got) - qRed(want)) <= 8 && std::abs(qGreen(got) - qGreen(want)) <= 8
                   && std::abs(qBlue(got) - qBlue(want)) <= 8;
        };
        const QImage picture = grabScreenThumbnail(ScreenTarget{display, window->window}, QSize(320, 180));
        QCOMPARE(picture.size(), QSize(320, 180));
        for (int i = 0; i < 8; ++i) {
            const QRgb got = picture.pixel(i * 40 + 20, 90);
            QVERIFY2(near(got, bars[i]), qPrintable(QStringLiteral("bar %1 reads #%2").arg(i).arg(got & 0xffffff, 6, 16, QLatin1Char('0'))));
        }
        // The whole screen, 1024×768 into 320×180: 240×180, the window in its top left 150×84.
        const QImage screen = grabScreenThumbnail(ScreenTarget{display, 0}, QSize(320, 180));
        QCOMPARE(screen.size(), QSize(240, 180));
        for (int i = 0; i < 8; ++i)
            QVERIFY2(near(screen.pixel((i * 80 + 40) * 240 / 1024, 42), bars[i]), qPrintable(QString::number(i)));

        QVERIFY(grabScreenThumbnail(ScreenTarget{display, 0x1fffff0}, QSize(320, 180)).isNull());
        QVERIFY(grabScreenThumbnail(ScreenTarget{QStringLiteral(":999"), 0}, QSize(320, 180)).isNull());
        QVERIFY(pattern.state() == QProcess::Running);
        for (QProcess* process : {&pattern, &server}) {
            process->kill();
            process->waitForFinished();
        }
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
