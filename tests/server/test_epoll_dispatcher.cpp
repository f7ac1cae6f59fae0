// The server's epoll event dispatcher: timers in order, stopped and restarted from their own
// handlers; socket notifiers for data, hang-up and while disabled; events posted from another
// thread wake a loop that waits with nothing else to do.
#include "epoll_dispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

// Checks an epoll-based event dispatcher through ordinary Qt classes: timers, socket notifiers and
// queued calls all run on it. The main function installs the dispatcher before the application
// object exists, and the first test confirms that it is really in use; otherwise the rest could
// pass on Qt's default one. The tests share no state, and each runs the event loop itself.
class EpollDispatcherTest : public QObject {
    Q_OBJECT

private slots:
    void runsUnderTheDispatcher()
    {
        QVERIFY(qobject_cast<tarvelo::server::EpollEventDispatcher*>(QAbstractEventDispatcher::instance()));
    }

    void timersFireInOrderAndStopFromTheirHandlers()
    {
        QStringList order;
        QTimer late, early, repeating;
        late.setSingleShot(true);
        early.setSingleShot(true);
        QObject::connect(&late, &QTimer::timeout, [&] { order << "late"; });
        QObject::connect(&early, &QTimer::timeout, [&] { order << "early"; });
        int repeats = 0;
        QObject::connect(&repeating, &QTimer::timeout, [&] {
            if (++repeats == 3)
                repeating.stop();
        });
        // Started first but due last, so the expected order can only come from the deadlines, not
        // from the order of the start calls.
        late.start(60);
        early.start(20);
        repeating.start(5);
        // Long enough for about 30 ticks of the 5 ms timer, so a stop() ignored inside the handler
        // would push the count past 3.
        QTest::qWait(150);
        QCOMPARE(order, (QStringList{"early", "late"}));
        QCOMPARE(repeats, 3);

        // Restarted from its own handler: it fires again one interval later, not at once.
        int restarts = 0;
        QTimer again;
        again.setSingleShot(true);
        QObject::connect(&again, &QTimer::timeout, [&] {
            if (++restarts < 3)
                again.start(10);
        });
        QElapsedTimer clock;
        clock.start();
        again.start(10);
        QVERIFY(QTest::qWaitFor([&] { return restarts == 3; }, 2000));
        // Three intervals of 10 ms in a row take at least 30 ms; a restart that fired at once
        // would finish sooner.
        QVERIFY(clock.elapsed() >= 30);
        // QTimer returns -1 for an inactive timer.
        QVERIFY(again.remainingTime() < 0);
    }

    void socketNotifiersSeeDataAndHangUp()
    {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        QSocketNotifier notifier(pair[0], QSocketNotifier::Read);
        int activations = 0;
        QByteArray got;
        bool ended = false;
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            ++activations;
            char buffer[64];
            // Returns 0 once the other end is closed and its data has been read, which is how the
            // hang-up is recognised.
            const auto n = ::read(pair[0], buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, n);
            else
                ended = true;
        });
        QCOMPARE(::write(pair[1], "ping", 4), 4);
        QVERIFY(QTest::qWaitFor([&] { return got == "ping"; }, 2000));

        notifier.setEnabled(false);
        // These bytes stay in the socket buffer while the notifier is off. Enabling it again must
        // report them although nothing new arrives.
        QCOMPARE(::write(pair[1], "more", 4), 4);
        const int before = activations;
        QTest::qWait(50);
        QCOMPARE(activations, before);
        notifier.setEnabled(true);
        QVERIFY(QTest::qWaitFor([&] { return got == "pingmore"; }, 2000));

        ::close(pair[1]);
        QVERIFY(QTest::qWaitFor([&] { return ended; }, 2000));
        // A socket at its end stays readable, so the notifier is switched off before its
        // descriptor is closed.
        notifier.setEnabled(false);
        ::close(pair[0]);
    }

    void eventsPostedFromAnotherThreadWakeTheLoop()
    {
        bool ran = false;
        QObject receiver;
        QEventLoop loop;
        QTimer limit; // the only other event: the loop would sleep until it without a wake-up
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(3000);
        std::thread poster([&] {
            // Gives the loop time to go to sleep, so that the posted call has to wake it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            QMetaObject::invokeMethod(&receiver, [&] {
                ran = true;
                loop.quit();
            }, Qt::QueuedConnection);
        });
        loop.exec();
        // The thread captures locals by reference and has to end before they go out of scope.
        poster.join();
        QVERIFY(ran);
        // A single-shot timer that has fired is inactive, so this proves that the posted call
        // ended the loop, not the 3 second limit.
        QVERIFY(limit.isActive());
    }
};

int main(int argc, char** argv)
{
    // Must come before the application object, which would otherwise create a default dispatcher;
    // this is why the file has its own main. The application takes ownership of the object.
    QCoreApplication::setEventDispatcher(new tarvelo::server::EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    EpollDispatcherTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_epoll_dispatcher.moc"
