#pragma once

#include <QCoroTask>
#include <QLockFile>
#include <QString>

#include <chrono>
#include <memory>

namespace tarvelo {

// Holds "<store file>.lock" for one read-merge-write of a store that several processes may
// change (the application, tarvelo-cli, the push handler). A lock left by a writer that died is
// broken: one naming a process that is gone at once, an empty one (the writer died between
// creating and filling it) once it is older than emptyLockGrace.
class StoreLock {
public:
    // How long a change waits for another writer before it fails with StorageError.
    static constexpr std::chrono::milliseconds defaultTimeout{10'000};
    static constexpr std::chrono::milliseconds emptyLockGrace{1'000};

    // Waits without blocking the event loop. Throws StorageError.
    static QCoro::Task<std::unique_ptr<StoreLock>> acquire(QString storePath,
                                                           std::chrono::milliseconds timeout = defaultTimeout);
    // Waits on the calling thread, for stores whose changes are synchronous; other writers hold
    // the lock only for one rewrite of a small file. Throws StorageError.
    static std::unique_ptr<StoreLock> acquireBlocking(const QString& storePath,
                                                      std::chrono::milliseconds timeout = defaultTimeout);

    explicit StoreLock(const QString& storePath);

private:
    // True when taken; false while another live writer holds it. Throws StorageError.
    bool _tryTake();

    QString _path;
    QLockFile _lock;
};

} // namespace tarvelo
