// A writer process for the store crash-and-concurrency test: changes one store COUNT times and
// prints "ok ID" (flushed) after each change has returned, that is once it is acknowledged.
//   store_writer DIR contacts PREFIX COUNT    adds contacts named PREFIX-0…
//   store_writer DIR calllog PREFIX COUNT     records calls PREFIX-0…
//   store_writer DIR name PREFIX COUNT        sets the display name to PREFIX-0…
//   store_writer DIR phone PREFIX COUNT       sets the phone to PREFIX-0…
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/settings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTimer>

#include <cstdio>
#include <exception>

using namespace tarvelo;

namespace {

void acknowledge(const QString& id)
{
    std::printf("ok %s\n", id.toUtf8().constData());
    std::fflush(stdout);
}

QCoro::Task<> run(QStringList args)
{
    const QString directory = args.value(1);
    const QString store = args.value(2);
    const QString prefix = args.value(3);
    const int count = args.value(4).toInt();
    std::unique_ptr<ContactBook> book;
    std::unique_ptr<CallLog> log;
    std::unique_ptr<AppSettings> settings;
    if (store == QStringLiteral("contacts"))
        book = co_await ContactBook::open(directory);
    else if (store == QStringLiteral("calllog"))
        log = co_await CallLog::open(directory);
    else
        settings = AppSettings::open(directory);
    for (int i = 0; i < count; ++i) {
        const QString id = prefix + QLatin1Char('-') + QString::number(i);
        if (book) {
            Contact contact;
            contact.address = QString::fromLatin1(
                QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toBase64(QByteArray::Base64UrlEncoding
                                                                                         | QByteArray::OmitTrailingEquals));
            contact.boxAddress = contact.address;
            contact.name = id;
            contact.addedAt = contact.updatedAt = LocalDateTime::now();
            co_await book->upsert(contact);
        } else if (log) {
            CallLogEntry entry;
            entry.callId = id;
            entry.startedAt = LocalDateTime::now();
            entry.outcome = CallOutcome::answered;
            co_await log->record(entry);
        } else if (store == QStringLiteral("name")) {
            settings->update(id);
        } else {
            settings->setPhone(id, QStringLiteral("code"));
        }
        acknowledge(id);
    }
}

QCoro::Task<> runAndExit(QStringList args)
{
    int status = 0;
    try {
        co_await run(args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    QCoreApplication::exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Started from the event loop, so that exit() always finds a running loop.
    QTimer::singleShot(0, [args] { runAndExit(args); });
    return app.exec();
}
