/*
 * Runs pushBackgroundHandler on the data map of a push message and checks its two effects: a
 * missed-call entry in the call log and a request to the incoming-call screen. The log and the
 * contact book live in one temporary directory shared by the whole run, and the screen is a
 * recording double handed in through PushHandlerContext. The known contact is stored once at the
 * start, while init() clears the log and the double before each test and data row, so counts start
 * from zero. The last test covers the desktop classes instead.
 */
#include "core/codec.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/push.h"
#include "await.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvelo;

namespace {

class FakeScreen : public IncomingCallScreen {
public:
    bool isSupported() const override { return true; }
    void prepare() override { ++prepared; }
    // The request is recorded before the failure check, so a refused call still counts in shown.
    // As this is a coroutine, the exception is kept in the task and comes out where the task is
    // awaited.
    QCoro::Task<> show(IncomingCallRequest request) override
    {
        shown.append(std::move(request));
        if (failing)
            throw std::runtime_error("screen refused");
        co_return;
    }

    QList<IncomingCallRequest> shown;
    int prepared = 0;
    bool failing = false;
};

// Filled with 1, while the contact's box address is filled with 2 and the stranger's address with
// 9, so a mix-up of the three would fail a comparison.
const QString knownAddress = QString::fromStdString(b64(Bytes(32, 1)));

} // namespace

class PushTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    FakeScreen _screen;

    PushHandlerContext context() { return PushHandlerContext{_dir.path(), &_screen}; }
    // The opened log lives only for this statement, so the entries are returned as a list of their
    // own.
    QList<CallLogEntry> logEntries() { return await(CallLog::open(_dir.path()))->entries(); }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        Contact known;
        known.address = knownAddress;
        known.boxAddress = QString::fromStdString(b64(Bytes(32, 2)));
        known.name = QStringLiteral("Аня Петрова");
        known.addedAt = known.updatedAt = LocalDateTime::now();
        // The inner await yields the book, which stays alive until the end of the full statement
        // and so outlasts the upsert.
        await(await(ContactBook::open(_dir.path()))->upsert(known));
    }

    void init()
    {
        // Assigning in place resets shown, prepared and failing together. Without it, the failing
        // flag set by screenFailureReachesTheCaller would carry over into later tests.
        _screen = FakeScreen();
        QFile::remove(_dir.filePath(QStringLiteral("call_log.json")));
    }

    void callMessages_data()
    {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QString>("expectedAddress");
        QTest::addColumn<QString>("expectedName"); // in the log; the screen shows "Неизвестный номер" for ""
        QTest::newRow("known caller") << QVariantMap{{"ticket", "t-1"}, {"caller", knownAddress}} << knownAddress
                                      << "Аня Петрова";
        const QString stranger = QString::fromStdString(b64(Bytes(32, 9)));
        QTest::newRow("unknown caller") << QVariantMap{{"ticket", "t-1"}, {"caller", stranger}} << stranger << "";
        QTest::newRow("no caller") << QVariantMap{{"ticket", "t-1"}} << "" << "";
        // A caller of 5 must count as absent, not become the text "5" as a plain QVariant
        // conversion would give.
        QTest::newRow("caller not text") << QVariantMap{{"ticket", "t-1"}, {"caller", 5}} << "" << "";
        QTest::newRow("other type is a call") << QVariantMap{{"type", "call"}, {"ticket", "t-1"}} << "" << "";
    }

    void callMessages()
    {
        QFETCH(QVariantMap, data);
        QFETCH(QString, expectedAddress);
        QFETCH(QString, expectedName);
        await(pushBackgroundHandler(data, context()));

        const QList<CallLogEntry> entries = logEntries();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].callId, QStringLiteral("t-1"));
        QCOMPARE(entries[0].peerAddress, expectedAddress);
        QCOMPARE(entries[0].peerName, expectedName);
        QCOMPARE(entries[0].outcome, CallOutcome::missed);
        QVERIFY(entries[0].incoming && !entries[0].video);

        QCOMPARE(_screen.prepared, 1);
        QCOMPARE(_screen.shown.size(), 1);
        const IncomingCallRequest& shown = _screen.shown[0];
        QCOMPARE(shown.callId, QStringLiteral("t-1"));
        QCOMPARE(shown.callerName, expectedName.isEmpty() ? QStringLiteral("Неизвестный номер") : expectedName);
        // Only the ticket travels in extra; the caller and type members of the message must not
        // show up there.
        QCOMPARE(shown.extra, (QVariantMap{{"ticket", "t-1"}}));
        QCOMPARE(shown.appName, QStringLiteral("Tarvelo"));
        QCOMPARE(shown.type, 0);
        QCOMPARE(shown.durationMs, 90'000);
        QVERIFY(!shown.accepted);
    }

    void ignoredMessages_data()
    {
        QTest::addColumn<QVariantMap>("data");
        // Ticket and caller are both valid here, so the type alone can be the reason this message
        // is ignored.
        QTest::newRow("probe") << QVariantMap{{"type", "probe"}, {"ticket", "t-1"}, {"caller", knownAddress}};
        QTest::newRow("no ticket") << QVariantMap{{"caller", knownAddress}};
        QTest::newRow("ticket not text") << QVariantMap{{"ticket", 17}, {"caller", knownAddress}};
    }

    void ignoredMessages()
    {
        QFETCH(QVariantMap, data);
        await(pushBackgroundHandler(data, context()));
        // Looks for the file itself instead of opening the log, so even an empty log written by
        // the handler would fail the test.
        QVERIFY(!QFile::exists(_dir.filePath(QStringLiteral("call_log.json"))));
        QVERIFY(_screen.shown.isEmpty());
    }

    void sameTicketTwiceLeavesOnePlaceholder()
    {
        const QVariantMap data{{"ticket", "t-2"}, {"caller", knownAddress}};
        await(pushBackgroundHandler(data, context()));
        await(pushBackgroundHandler(data, context()));
        // The second message with the same ticket adds no log entry, yet the screen is raised both
        // times.
        QCOMPARE(logEntries().size(), 1);
        QCOMPARE(_screen.shown.size(), 2);
    }

    void screenFailureReachesTheCaller()
    {
        _screen.failing = true;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 await(pushBackgroundHandler(QVariantMap{{"ticket", "t-3"}}, context())));
        QCOMPARE(logEntries().size(), 1); // the placeholder was written first
    }

    void placeholderFailureStillRaisesTheScreen()
    {
        PushHandlerContext broken{_dir.filePath(QStringLiteral("no-such-directory")), &_screen};
        await(pushBackgroundHandler(QVariantMap{{"ticket", "t-4"}, {"caller", knownAddress}}, broken));
        QCOMPARE(_screen.shown.size(), 1);
        // The caller is in the contact book of _dir, but this context points to another directory,
        // so the name cannot be found and the fallback text is shown.
        QCOMPARE(_screen.shown[0].callerName, QStringLiteral("Неизвестный номер"));
    }

    void desktopHasNoPushAndNoScreen()
    {
        PushService service;
        // Attached before start(), so a token announced during the start would be counted too.
        QSignalSpy tokens(&service, &PushService::tokens);
        await(service.start());
        QCOMPARE(await(service.currentToken()), std::nullopt);
        QCOMPARE(tokens.size(), 0);

        DesktopIncomingCallScreen desktop;
        QVERIFY(!desktop.isSupported());
        QVERIFY_THROWS_EXCEPTION(PlatformUnsupported, await(desktop.show(IncomingCallRequest{})));
        // With a null screen in the context, showIncomingCall has to report the platform as
        // unsupported.
        PushHandlerContext onDesktop{_dir.path(), nullptr};
        QVERIFY_THROWS_EXCEPTION(PlatformUnsupported,
                                 await(showIncomingCall(QStringLiteral("t"), knownAddress, QStringLiteral("t"), onDesktop)));
    }
};

QTEST_GUILESS_MAIN(PushTest)
#include "test_push.moc"
