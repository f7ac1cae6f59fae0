// One client per profile: a later start of the same profile hands its invite links to the
// running one (through the real tarvelo executable) and ends; what a crashed client left
// behind does not block the next start; links wait for the first screen.
#include "single_instance.h"

#include "data/profile.h"
#include "ui/shell/app_shell.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvelo;

namespace {

const QString annaLink = QStringLiteral("tarvelo://add?s=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&b=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&n=%D0%90%D0%BD%D0%BD%D0%B0&v=1");

// The installed program's later start, as a desktop would run it for a clicked link.
struct LaterStart {
    int exitCode = -1;
    QByteArray errors;
};

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _home;

    QString profileDirectory(const QString& name) const { return Profile(name).dataDirectory(); }

    // Starts the real application for the profile and runs the event loop until it ends.
    LaterStart startAgain(const QString& profile, const QStringList& links)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(TARVELO_APP_BINARY), QStringList{QStringLiteral("--profile"), profile} + links);
        if (!process.waitForStarted(5000))
            return {};
        // The running instance answers on this event loop, so wait without blocking it.
        QDeadlineTimer deadline(15000);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
            return {};
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardError()};
    }

    int _handovers = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        qputenv("XDG_DATA_HOME", _home.filePath(QStringLiteral("data")).toUtf8());
    }

    void laterStartHandsOverItsLinks_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::newRow("no link") << QStringList();
        QTest::newRow("an invite link") << QStringList{annaLink};
        QTest::newRow("two links") << QStringList{annaLink, QStringLiteral("https://tarvelo.example/i/abc")};
    }

    void laterStartHandsOverItsLinks()
    {
        QFETCH(QStringList, links);
        const QString profile = QStringLiteral("handover%1").arg(++_handovers);
        SingleInstance first(profileDirectory(profile));
        QVERIFY(first.claim({}));
        QSignalSpy activated(&first, &SingleInstance::activated);

        const LaterStart later = startAgain(profile, links);
        QVERIFY2(later.exitCode == 0, later.errors.constData());
        QCOMPARE(activated.size(), 1);
        QCOMPARE(activated.first().first().toStringList(), links);
    }

    void aDeepDataDirectoryStillHandsOver()
    {
        // Too deep for a socket beside the data: the runtime directory takes it.
        const QByteArray old = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", _home.filePath(QStringLiteral("d/%1/%1/%1").arg(QString(40, QLatin1Char('x')))).toUtf8());
        qputenv("XDG_RUNTIME_DIR", _home.filePath(QStringLiteral("run")).toUtf8());
        QDir().mkpath(_home.filePath(QStringLiteral("run")));
        QFile::setPermissions(_home.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString profile = QStringLiteral("deep");
        SingleInstance first(profileDirectory(profile));
        QVERIFY(first.socketPath().startsWith(_home.filePath(QStringLiteral("run"))));
        QVERIFY(first.claim({}));
        QSignalSpy activated(&first, &SingleInstance::activated);
        const LaterStart later = startAgain(profile, {annaLink});
        qputenv("XDG_DATA_HOME", old);
        QVERIFY2(later.exitCode == 0, later.errors.constData());
        QCOMPARE(activated.size(), 1);
    }

    void otherProfilesStartOnTheirOwn()
    {
        SingleInstance alice(profileDirectory(QStringLiteral("alice")));
        SingleInstance bob(profileDirectory(QStringLiteral("bob")));
        QVERIFY(alice.claim({}));
        QVERIFY(bob.claim({}));
    }

    void whatACrashedClientLeftDoesNotBlock()
    {
        const QString directory = profileDirectory(QStringLiteral("crashed"));
        // A lock file in the exact form QLockFile writes, naming a process that has ended, and
        // the socket file nobody listens on any more.
        QByteArray contents;
        {
            QLockFile ours(directory + QStringLiteral("/instance.lock"));
            QVERIFY(ours.tryLock(0));
            QFile file(directory + QStringLiteral("/instance.lock"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            contents = file.readAll();
        }
        QProcess ended;
        ended.start(QStringLiteral("true"), {});
        QVERIFY(ended.waitForFinished(5000));
        const qint64 deadPid = ended.processId() ? ended.processId() : 999999;
        contents = QByteArray::number(deadPid) + contents.mid(contents.indexOf('\n'));
        QFile lock(directory + QStringLiteral("/instance.lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(contents);
        lock.close();
        QFile socket(directory + QStringLiteral("/instance.socket"));
        QVERIFY(socket.open(QIODevice::WriteOnly));
        socket.close();

        SingleInstance next(directory);
        QVERIFY(next.claim({}));
        QSignalSpy activated(&next, &SingleInstance::activated);
        QCOMPARE(startAgain(QStringLiteral("crashed"), {annaLink}).exitCode, 0);
        QCOMPARE(activated.size(), 1);
    }

    void aHolderThatDoesNotAnswerIsReported()
    {
        const QString directory = profileDirectory(QStringLiteral("silent"));
        SingleInstance::Timing quick{300, 300};
        // Listening, but its event loop never runs while the later start waits.
        SingleInstance holder(directory, quick);
        QVERIFY(holder.claim({}));
        SingleInstance later(directory, quick);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, later.claim({annaLink}));

        // Holding the lock without listening at all.
        const QString other = profileDirectory(QStringLiteral("mute"));
        QLockFile lock(other + QStringLiteral("/instance.lock"));
        QVERIFY(lock.tryLock(0));
        SingleInstance blocked(other, quick);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, blocked.claim({}));
    }

    void linksWaitForTheFirstScreen()
    {
        SingleInstance first(profileDirectory(QStringLiteral("screens")));
        QVERIFY(first.claim({annaLink, QStringLiteral("  "), QString()}));
        AppShell shell;
        QSignalSpy opened(&shell, &AppShell::openRequested);
        first.openLinksIn(shell);
        QCOMPARE(opened.size(), 0); // no screen yet

        QQuickItem stack;
        shell.setStack(&stack);
        QCOMPARE(opened.size(), 1); // blank arguments are no links
        QCOMPARE(opened.first().at(0).toString(), QStringLiteral("AddContactPage"));
        QCOMPARE(opened.first().at(1).toMap().value(QStringLiteral("link")).toString(), annaLink);

        // With a screen, a handed-over link opens at once, and only once.
        QCOMPARE(startAgain(QStringLiteral("screens"), {annaLink}).exitCode, 0);
        QCOMPARE(opened.size(), 2);
        shell.setStack(nullptr);
        shell.setStack(&stack);
        QCOMPARE(opened.size(), 2);
    }
};

QTEST_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
