// Incoming calls as desktop notifications, against a notification server of the test's own:
// a private D-Bus daemon, this process owning org.freedesktop.Notifications on it, and the
// notifier on a second connection to the same bus, as the application would be.
#include "ui/shell/call_notifier.h"
#include "notification_server.h"
#include "ui_fixture.h"

#include "../await.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QWindow>

#include <sys/prctl.h>

#include <csignal>

using namespace tarvelo;
using testing::NotificationServer;
using testing::Shown;

class NotificationsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The daemon ends with this process, also when a test crashes.
        _daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        _daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address")});
        QVERIFY(_daemon.waitForStarted());
        QVERIFY(_daemon.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(_daemon.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        _serverBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("server")));
        _clientBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("client")));
        QVERIFY(_serverBus->isConnected() && _clientBus->isConnected());
        _server = std::make_unique<NotificationServer>(*_serverBus);
        QVERIFY(_serverBus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), _server.get(),
                                           QDBusConnection::ExportAllSlots));
        QVERIFY(_serverBus->registerService(QStringLiteral("org.freedesktop.Notifications")));
        _fixture = std::make_unique<testing::UiFixture>();
    }

    void init()
    {
        _fixture->reset();
        _fixture->knowPeer(QStringLiteral("Борис"));
        _server->shown.clear();
        _server->closed.clear();
        _notifier = std::make_unique<CallNotifier>();
        _notifier->setNotifications(new FreedesktopNotifications(*_clientBus, _notifier.get()));
        _notifier->setController(_fixture->controller());
    }

    void cleanup() { _notifier.reset(); }

    void cleanupTestCase()
    {
        _fixture.reset();
        _server.reset();
        _serverBus.reset();
        _clientBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("server"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        _daemon.kill();
        _daemon.waitForFinished();
    }

    // The ringing call shows its caller with both actions; each action does what it says.
    void actionsAnswerOrDecline_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("state");
        QTest::newRow("answer") << "answer" << "connecting";
        QTest::newRow("decline") << "decline" << "ended";
    }
    void actionsAnswerOrDecline()
    {
        QFETCH(QString, key);
        QFETCH(QString, state);
        _fixture->peerCalls(false);
        QTRY_COMPARE(_server->shown.size(), size_t(1));
        const Shown ringing = _server->shown.front();
        QCOMPARE(ringing.summary, QStringLiteral("Входящий звонок"));
        QCOMPARE(ringing.body, QStringLiteral("Борис"));
        QCOMPARE(ringing.actions, (QStringList{"answer", "Ответить", "decline", "Отклонить"}));
        QCOMPARE(_fixture->myState(), QStringLiteral("ringing"));
        _server->invoke(ringing.id, key);
        QTRY_COMPARE(_fixture->myState(), state);
        QTRY_VERIFY(_server->closed.contains(ringing.id));
        // Answered or declined here: no missed-call notice.
        QTest::qWait(100);
        QCOMPARE(_server->shown.size(), size_t(1));
    }

    // A ringing call that ends without being answered or declined here (the caller gives up,
    // or the controller ends it): the ringing notification goes and a missed-call one comes.
    void unansweredIsMissed_data()
    {
        QTest::addColumn<bool>("callerCancels");
        QTest::newRow("the caller cancels") << true;
        QTest::newRow("ended here unanswered") << false;
    }
    void unansweredIsMissed()
    {
        QFETCH(bool, callerCancels);
        _fixture->peerCalls(false);
        QTRY_COMPARE(_server->shown.size(), size_t(1));
        if (callerCancels)
            _fixture->peerHangsUp();
        else
            endMyCall();
        QTRY_COMPARE(_server->shown.size(), size_t(2));
        QCOMPARE(_server->shown[1].summary, QStringLiteral("Пропущенный звонок"));
        QCOMPARE(_server->shown[1].body, QStringLiteral("Борис"));
        QVERIFY(_server->shown[1].actions.isEmpty());
        QVERIFY(_server->closed.contains(_server->shown[0].id));
    }

    // An action of some other notification, or one that comes after the call stopped ringing,
    // changes nothing.
    void staleOrForeignActionsAreIgnored()
    {
        _fixture->peerCalls(false);
        QTRY_COMPARE(_server->shown.size(), size_t(1));
        _server->invoke(_server->shown.front().id + 100, QStringLiteral("answer"));
        QTest::qWait(100);
        QCOMPARE(_fixture->myState(), QStringLiteral("ringing"));
        endMyCall();
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("ended"));
        _server->invoke(_server->shown.front().id, QStringLiteral("answer"));
        QTest::qWait(100);
        QCOMPARE(_fixture->myState(), QStringLiteral("ended"));
    }

    // With the window active, a ring notifies only while another screen covers the call: at
    // once when it is covered already, or as soon as it becomes covered.
    void activeWindowNotifiesWhileTheCallIsCovered_data()
    {
        QTest::addColumn<bool>("coveredAtRing");
        QTest::newRow("covered when it rings") << true;
        QTest::newRow("covered while it rings") << false;
    }
    void activeWindowNotifiesWhileTheCallIsCovered()
    {
        QFETCH(bool, coveredAtRing);
        QWindow window;
        window.show();
        window.requestActivate();
        QTRY_VERIFY(window.isActive());
        _notifier->setWindow(&window);
        _notifier->setCovered(coveredAtRing);
        _fixture->peerCalls(false);
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("ringing"));
        if (!coveredAtRing) {
            QTest::qWait(100);
            QVERIFY(_server->shown.empty());
            _notifier->setCovered(true);
        }
        QTRY_COMPARE(_server->shown.size(), size_t(1));
        QCOMPARE(_server->shown.front().summary, QStringLiteral("Входящий звонок"));
    }

    // Placing a call rings nothing here.
    void outgoingCallsShowNothing()
    {
        _fixture->callPeer(false);
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("ringing"));
        QTest::qWait(100);
        QVERIFY(_server->shown.empty());
    }

private:
    void endMyCall() { await(_fixture->controller()->hangUp()); }

    QProcess _daemon;
    std::unique_ptr<QDBusConnection> _serverBus, _clientBus;
    std::unique_ptr<NotificationServer> _server;
    std::unique_ptr<testing::UiFixture> _fixture;
    std::unique_ptr<CallNotifier> _notifier;
};

QTEST_MAIN(NotificationsTest)
#include "test_notifications.moc"
