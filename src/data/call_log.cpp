/*
 * Keeps the history in memory in step with a file that another process may also write. Changes
 * made through an object take the lock, read the file again and pass a list to _commit, which
 * folds in queued records, writes, and then replaces the list in memory and emits changed. Static
 * noteIncomingOnDisk shares the lock and the merge but touches no object and emits nothing.
 */
#include "data/call_log.h"

#include "data/contacts.h"
#include "data/durable_file.h"
#include "data/store_lock.h"

#include <algorithm>

namespace tarvelo {

CallLog::CallLog(QString path) : _path(std::move(path)) {}

QCoro::Task<std::unique_ptr<CallLog>> CallLog::open(QString directory)
{
    // The constructor is private, out of reach of std::make_unique, hence the plain new.
    std::unique_ptr<CallLog> log(new CallLog(directory + QStringLiteral("/") + QString::fromLatin1(fileName)));
    try {
        log->_entries = _read(log->_path, &log->_keptDamagedCopy);
    } catch (const StorageError&) {
        // An unreadable file is an empty log for now; no change writes over it (see _read).
    }
    co_return log;
}

int CallLog::unseenMissed() const
{
    return int(std::count_if(_entries.begin(), _entries.end(), [](const auto& e) { return e.isUnseenMissed(); }));
}

QCoro::Task<> CallLog::record(CallLogEntry entry, std::optional<QString> replacing)
{
    // Kept until a write succeeds, so that a call is not lost from the history when the file
    // could not be written at its end.
    _unwritten.append({entry, replacing});
    const auto lock = co_await StoreLock::acquire(_path);
    _commit(_read(_path));
}

QCoro::Task<> CallLog::reload()
{
    _entries = _read(_path);
    emit changed();
    co_return;
}

QCoro::Task<> CallLog::markMissedSeen()
{
    const auto lock = co_await StoreLock::acquire(_path);
    QList<CallLogEntry> list = _read(_path);
    // A queued record is reason enough to go on, since it may be an unseen missed call that the
    // file lacks.
    if (_unwritten.isEmpty() && std::none_of(list.begin(), list.end(), [](const auto& e) { return e.isUnseenMissed(); }))
        co_return;
    // Merged here and not left to _commit, so that the loop below marks these too. The exchange
    // empties the queue; otherwise _commit would merge them again and put their unseen state back.
    for (const auto& [entry, replacing] : std::exchange(_unwritten, {}))
        list = _merge(std::move(list), entry, replacing);
    for (CallLogEntry& entry : list) {
        if (entry.isUnseenMissed())
            entry = entry.copyWith(std::nullopt, true);
    }
    _commit(std::move(list));
}

QCoro::Task<> CallLog::clear()
{
    const auto lock = co_await StoreLock::acquire(_path);
    _read(_path); // keeps a damaged file aside before it is emptied
    // Left in the queue, these would be merged by _commit into the empty list and come back.
    _unwritten.clear();
    _commit({});
}

QCoro::Task<> CallLog::noteIncomingOnDisk(QString directory, QString ticket, QString callerAddress)
{
    try {
        const QString path = directory + QStringLiteral("/") + QString::fromLatin1(fileName);
        CallLogEntry placeholder;
        placeholder.callId = ticket;
        placeholder.peerAddress = callerAddress;
        // The contacts are read before the lock is taken, so other writers of the log do not wait
        // for it.
        placeholder.peerName = (co_await contactNameOnDisk(directory, callerAddress)).value_or(QString());
        placeholder.incoming = true;
        placeholder.startedAt = LocalDateTime::now();
        placeholder.outcome = CallOutcome::missed;
        const auto lock = co_await StoreLock::acquire(path);
        _write(path, _merge(_read(path), placeholder, std::nullopt));
    } catch (const std::exception&) {
        // The handler has no one to report to; the incoming-call screen must still be raised.
    }
}

QList<CallLogEntry> CallLog::_read(const QString& path, std::optional<QString>* keptCopy)
{
    const std::optional<QByteArray> content = readWholeFile(path);
    if (!content)
        return {};
    CallLogFile file = readCallLogFile(*content);
    if (file.damaged) {
        const auto copy = keepDamagedCopy(path, *content);
        if (keptCopy)
            *keptCopy = copy;
    }
    return file.entries;
}

void CallLog::_write(const QString& path, const QList<CallLogEntry>& entries)
{
    writeFileDurably(path, writeCallLogFile(entries));
}

void CallLog::_commit(QList<CallLogEntry> entries)
{
    // Replayed in order of arrival, so of two records with one callId the later one decides the
    // outcome.
    for (const auto& [entry, replacing] : _unwritten)
        entries = _merge(std::move(entries), entry, replacing);
    _write(_path, entries);
    // Not reached when the write throws: the queue and the shown list then stay as they were.
    _unwritten.clear();
    _entries = std::move(entries);
    emit changed();
}

QList<CallLogEntry> CallLog::_merge(QList<CallLogEntry> list, const CallLogEntry& entry,
                                    const std::optional<QString>& replacing)
{
    // With a list A, T, B, a record C that replaces T gives A, C, B, and C takes T's startedAt.
    // The first match wins, by either identifier.
    const auto found = std::find_if(list.begin(), list.end(), [&](const CallLogEntry& existing) {
        return existing.callId == entry.callId || (replacing && existing.callId == *replacing);
    });
    if (found == list.end()) {
        list.prepend(entry);
        // A new record on a full log makes 301, and the one at the end, the longest held, is
        // dropped.
        if (list.size() > maxEntries)
            list.resize(maxEntries);
        return list;
    }
    *found = entry.copyWith(entry.peerName.isEmpty() ? std::optional<QString>(found->peerName) : std::nullopt,
                            std::nullopt, found->startedAt);
    return list;
}

} // namespace tarvelo
