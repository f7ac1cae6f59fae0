#include "data/store_lock.h"

#include "data/durable_file.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

namespace tarvelo {

namespace {

constexpr std::chrono::milliseconds pollInterval{2};

[[noreturn]] void timedOut(const QString& path)
{
    throw StorageError("the store stays locked by another writer: " + path.toStdString());
}

} // namespace

StoreLock::StoreLock(const QString& storePath) : _path(storePath + QStringLiteral(".lock")), _lock(_path) {}

bool StoreLock::_tryTake()
{
    if (_lock.tryLock(0))
        return true;
    if (_lock.error() != QLockFile::LockFailedError)
        throw StorageError("cannot create the lock " + _path.toStdString());
    // QLockFile breaks a lock naming a process that is gone by itself; an empty one it keeps
    // for its whole stale time (30 s). A live holder keeps its file locked, so removing
    // refuses while it runs.
    qint64 pid = 0;
    QString host, application;
    if (!_lock.getLockInfo(&pid, &host, &application)) {
        const QFileInfo info(_path);
        if (info.exists() && info.lastModified().msecsTo(QDateTime::currentDateTime()) > emptyLockGrace.count())
            _lock.removeStaleLockFile();
    }
    return false;
}

QCoro::Task<std::unique_ptr<StoreLock>> StoreLock::acquire(QString storePath, std::chrono::milliseconds timeout)
{
    auto lock = std::make_unique<StoreLock>(storePath);
    const QDeadlineTimer deadline(timeout);
    while (!lock->_tryTake()) {
        if (deadline.hasExpired())
            timedOut(storePath);
        co_await QCoro::sleepFor(pollInterval);
    }
    co_return lock;
}

std::unique_ptr<StoreLock> StoreLock::acquireBlocking(const QString& storePath, std::chrono::milliseconds timeout)
{
    auto lock = std::make_unique<StoreLock>(storePath);
    const QDeadlineTimer deadline(timeout);
    while (!lock->_tryTake()) {
        if (deadline.hasExpired())
            timedOut(storePath);
        QThread::msleep(ulong(pollInterval.count()));
    }
    return lock;
}

} // namespace tarvelo
