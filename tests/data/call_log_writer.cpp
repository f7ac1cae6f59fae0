// A second writer of the call log, for the tests: another process changing the same file.
//   call_log_writer DIR record PREFIX COUNT   CallLog::record of COUNT records PREFIX-0…
//   call_log_writer DIR note PREFIX COUNT     CallLog::noteIncomingOnDisk of COUNT tickets
//   call_log_writer DIR hold                  takes the log's lock, says "locked" and waits
#include "data/call_log.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <exception>

using namespace tarvelo;

namespace {

QCoro::Task<> run(QStringList args)
{
    const QString directory = args.value(1);
    const QString mode = args.value(2);
    const QString prefix = args.value(3);
    const int count = args.value(4).toInt();
    if (mode == QStringLiteral("record")) {
        auto log = co_await CallLog::open(directory);
        for (int i = 0; i < count; ++i) {
            CallLogEntry entry;
            entry.callId = prefix + QLatin1Char('-') + QString::number(i);
            entry.startedAt = LocalDateTime::now();
            entry.outcome = CallOutcome::answered;
            co_await log->record(entry);
        }
    } else if (mode == QStringLiteral("note")) {
        for (int i = 0; i < count; ++i)
            co_await CallLog::noteIncomingOnDisk(directory, prefix + QLatin1Char('-') + QString::number(i), QString());
    }
}

QCoro::Task<> runAndExit(QStringList args)
{
    int status = 0;
    try {
        co_await run(args);
    } catch (const std::exception& error) {
        QTextStream(stderr) << error.what() << Qt::endl;
        status = 1;
    }
    QCoreApplication::exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(2) == QStringLiteral("hold")) {
        QLockFile lock(args.value(1) + QStringLiteral("/") + QString::fromLatin1(CallLog::fileName) + QStringLiteral(".lock"));
        if (!lock.tryLock(0))
            return 1;
        QTextStream(stdout) << "locked" << Qt::endl;
        QThread::sleep(600);
        return 0;
    }
    // Started from the event loop, so that exit() always finds a running loop.
    QTimer::singleShot(0, [args] { runAndExit(args); });
    return app.exec();
}
