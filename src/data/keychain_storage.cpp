/*
 * Reads and writes text items with QtKeychain jobs, each awaited until it reports finished, and
 * turns a job error into a SecureStorageError; only a missing entry on reading is a normal result.
 */
#include "data/keychain_storage.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

namespace tarvelo {

namespace {

[[noreturn]] void fail(const QKeychain::Job& job)
{
    throw SecureStorageError("Хранилище ключей недоступно: " + job.errorString().toStdString());
}

} // namespace

QCoro::Task<std::optional<QString>> KeychainStorage::read(const QString& key)
{
    QKeychain::ReadPasswordJob job(_service);
    // The job is a local of the coroutine, alive until the result is taken, so QtKeychain must not
    // delete it itself.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
    if (job.error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job.error() != QKeychain::NoError)
        fail(job);
    co_return job.textData();
}

QCoro::Task<void> KeychainStorage::write(const QString& key, const QString& value)
{
    QKeychain::WritePasswordJob job(_service);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    job.setTextData(value);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
    if (job.error() != QKeychain::NoError)
        fail(job);
}

} // namespace tarvelo
