/*
 * Checks how version numbers compare, then how a server's version document becomes a verdict.
 * Tests that need a given answer pass the UpdateChecker a Fetch coroutine that yields a fixed text
 * or throws, so check() runs without a network. The time limits are tested without one, against a
 * local socket that stays silent. An answer that is missing or malformed has to end as unknown,
 * not as blocked.
 */
#include "data/update_checker.h"

#include "await.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace tarvelo;
using namespace std::chrono_literals;

namespace {

UpdateChecker::Fetch serving(QString body)
{
    // A coroutine lambda reads its captures from the lambda object, not from its own frame, so the
    // returned Fetch must stay alive while a task runs.
    return [body](QUrl) -> QCoro::Task<QString> { co_return body; };
}

UpdateChecker::Fetch failing()
{
    return [](QUrl) -> QCoro::Task<QString> {
        throw std::runtime_error("HTTP 404");
        // Never reached, but co_return is what makes this lambda a coroutine. Without it the
        // exception would leave the call itself instead of the awaited task.
        co_return QString();
    };
}

} // namespace

class UpdateCheckerTest : public QObject {
    Q_OBJECT

private slots:
    void compare_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("sign");
        QTest::newRow("older patch") << "1.4.0" << "1.4.1" << -1;
        QTest::newRow("build metadata ignored") << "1.4.1+27" << "1.4.1" << 0;
        // As text "1.10.0" sorts before "1.9.9"; as numbers 10 is above 9.
        QTest::newRow("numeric not textual") << "1.10.0" << "1.9.9" << 1;
        // A pre-release equals its release here, unlike in semantic versioning, so a beta is not
        // told to update to the final version.
        QTest::newRow("pre-release digits") << "1.2.3-beta" << "1.2.3" << 0;
        QTest::newRow("letters count as zero") << "2.x" << "2.0" << 0;
        QTest::newRow("fourth number ignored") << "1.2.3.9" << "1.2.3" << 0;
        QTest::newRow("missing numbers are zero") << "1" << "1.0.0" << 0;
        QTest::newRow("empty") << "" << "0.0.1" << -1;
        // Twenty digits do not fit in 64 bits, yet the number must still rank above 1 and not wrap
        // or turn into zero.
        QTest::newRow("huge number") << "99999999999999999999.0" << "1.0" << 1;
    }

    void compare()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, sign);
        const int result = compareVersions(a, b);
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1: a result of 5
        // gives 1 - 0 = 1.
        QCOMPARE((result > 0) - (result < 0), sign);
    }

    void verdicts_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("document");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<QString>("notes");
        // A missing "blocking" counts as true, and the notes arrive trimmed.
        QTest::newRow("newer, blocking by default") << "1.4.0" << R"({"latest":"1.4.1","url":"https://x","notes":"  Новое \n"})" << int(UpdateVerdict::blocked) << "Новое";
        QTest::newRow("newer, not blocking") << "1.4.0" << R"({"latest":"1.4.1","blocking":false})" << int(UpdateVerdict::current) << "";
        QTest::newRow("equal with build") << "1.4.1+27" << R"({"latest":"1.4.1"})" << int(UpdateVerdict::current) << "";
        QTest::newRow("installed newer") << "1.10.0" << R"({"latest":"1.9.9"})" << int(UpdateVerdict::current) << "";
        // The url and notes have wrong types, but an empty latest ends the reading before they
        // matter.
        QTest::newRow("empty latest skips the rest") << "1.0.0" << R"({"latest":"","url":5,"notes":[]})" << int(UpdateVerdict::current) << "";
        QTest::newRow("no latest") << "1.0.0" << R"({})" << int(UpdateVerdict::current) << "";
        // 2.0.0 is newer, but a malformed member makes the whole answer unknown, so it cannot
        // block.
        QTest::newRow("blocking is text") << "1.0.0" << R"({"latest":"2.0.0","blocking":"yes"})" << int(UpdateVerdict::unknown) << "";
        QTest::newRow("latest is a number") << "1.0.0" << R"({"latest":2})" << int(UpdateVerdict::unknown) << "";
        QTest::newRow("not json") << "1.0.0" << "<html>" << int(UpdateVerdict::unknown) << "";
        QTest::newRow("array") << "1.0.0" << "[]" << int(UpdateVerdict::unknown) << "";
    }

    void verdicts()
    {
        QFETCH(QString, installed);
        QFETCH(QString, document);
        QFETCH(int, verdict);
        QFETCH(QString, notes);
        UpdateChecker checker(QStringLiteral("srv.example"), installed, UpdateChecker::defaultTiming(), serving(document));
        QSignalSpy changed(&checker, &UpdateChecker::changed);
        const UpdateInfo info = await(checker.check());
        QCOMPARE(int(info.verdict), verdict);
        QCOMPARE(info.installedVersion, installed);
        QCOMPARE(info.notes.value_or(QString()), notes);
        QVERIFY(checker.checkedOnce());
        // One check gives one signal, whatever the verdict.
        QCOMPARE(changed.count(), 1);
        if (info.verdict == UpdateVerdict::unknown)
            QVERIFY(!info.latestVersion && !info.downloadUrl);
    }

    void failedFetchIsUnknown()
    {
        UpdateChecker checker(QStringLiteral("srv.example"), QStringLiteral("1.0.0"), UpdateChecker::defaultTiming(), failing());
        // The exception from the fetch becomes a verdict and does not reach whoever awaits
        // check().
        QCOMPARE(int(await(checker.check()).verdict), int(UpdateVerdict::unknown));
    }

    void asksForThisPlatform()
    {
        UpdateChecker checker(QStringLiteral("calls.example:8443"), QStringLiteral("1.0.0"));
        QCOMPARE(checker.versionUrl().toString(),
                 QStringLiteral("https://calls.example:8443/version?platform=") + updatePlatform());
    }

    void silentServerReleasesTheGateThenTimesOut()
    {
        // A server that accepts the connection and never says a word.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        // The start wait is the shortest limit, so start() returns at about 100 ms with the
        // request still pending; a later limit then ends it and fills in info.
        UpdateChecker::Timing timing;
        timing.startWait = 100ms;
        timing.connectTimeout = 400ms;
        timing.responseTimeout = 600ms;
        UpdateChecker checker(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()), QStringLiteral("1.0.0"), timing);
        await(checker.start());
        QVERIFY(checker.checkedOnce());
        QVERIFY(!checker.info()); // released by the wait, not by an answer
        QTRY_VERIFY_WITH_TIMEOUT(checker.info().has_value(), 5000);
        QCOMPARE(int(checker.info()->verdict), int(UpdateVerdict::unknown));
    }

    void laterAnswerCanBlock()
    {
        QString document = QStringLiteral(R"({"latest":"1.0.0"})");
        // Captured by reference, so changing document below changes what the next check receives.
        UpdateChecker checker(QStringLiteral("srv.example"), QStringLiteral("1.0.0"), UpdateChecker::defaultTiming(),
                              [&document](QUrl) -> QCoro::Task<QString> { co_return document; });
        await(checker.start());
        QCOMPARE(int(checker.verdict()), int(UpdateVerdict::current));
        document = QStringLiteral(R"({"latest":"1.1.0"})");
        await(checker.check());
        // A new check replaces an earlier verdict: 1.1.0 is above the installed 1.0.0, and
        // blocking is the default.
        QCOMPARE(int(checker.verdict()), int(UpdateVerdict::blocked));
    }
};

QTEST_GUILESS_MAIN(UpdateCheckerTest)
#include "test_update_checker.moc"
