#pragma once

#include "data/call_log_entry.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace tarvelo {

// The call history in "call_log.json", newest first, at most 300 records. Every change reads
// the file afresh under "call_log.json.lock" (StoreLock), merges, rewrites the file durably and
// then notifies, before the lock is released, so the push handler's process and the
// application never tear the file or drop each other's records.
class CallLog : public QObject {
    Q_OBJECT
    Q_PROPERTY(int unseenMissed READ unseenMissed NOTIFY changed)

public:
    static constexpr auto fileName = "call_log.json";
    static constexpr qsizetype maxEntries = 300;

    // Reads "call_log.json" in the directory; a missing or unreadable file is an empty log. Of
    // a damaged file the readable records are kept, and a copy of the file is kept beside it
    // (see keepDamagedCopy) before anything is written over it.
    static QCoro::Task<std::unique_ptr<CallLog>> open(QString directory);

    QString filePath() const { return _path; }
    // The copy of a damaged file this open kept aside, to tell the user once; nullopt when the
    // file was whole or its copy had been kept before.
    std::optional<QString> keptDamagedCopy() const { return _keptDamagedCopy; }
    QList<CallLogEntry> entries() const { return _entries; }
    int unseenMissed() const;

    // Merges one record: it replaces the record with its callId (or with `replacing`), keeping
    // that record's startedAt and, when the new name is empty, its name; otherwise it goes
    // first and the log is cut to 300. Throws StorageError when the file cannot be written (or
    // another writer holds it past StoreLock::defaultTimeout); the log then stays as it was,
    // and the record is merged again at the next change that writes.
    QCoro::Task<> record(CallLogEntry entry, std::optional<QString> replacing = std::nullopt);
    // The records as the file holds them now.
    QCoro::Task<> reload();
    // Marks every unseen missed call seen; writes nothing when there is none.
    QCoro::Task<> markMissedSeen();
    QCoro::Task<> clear();

    // The push handler's path, without a CallLog: a missed incoming audio call under the
    // ticket, named from the contacts file, merged straight into the file of the directory.
    // Never fails; errors are swallowed.
    static QCoro::Task<> noteIncomingOnDisk(QString directory, QString ticket, QString callerAddress);

signals:
    void changed();

private:
    explicit CallLog(QString path);

    // The file's records; the content of a damaged file is kept aside first. Throws
    // StorageError when the file exists but cannot be read.
    static QList<CallLogEntry> _read(const QString& path, std::optional<QString>* keptCopy = nullptr);
    static void _write(const QString& path, const QList<CallLogEntry>& entries);
    // Writes the list, then shows it: memory never runs ahead of the file.
    void _commit(QList<CallLogEntry> entries);
    static QList<CallLogEntry> _merge(QList<CallLogEntry> list, const CallLogEntry& entry,
                                      const std::optional<QString>& replacing);

    QString _path;
    QList<CallLogEntry> _entries;
    std::optional<QString> _keptDamagedCopy;
    // Records whose write failed, with what they replace, merged in at the next write.
    QList<std::pair<CallLogEntry, std::optional<QString>>> _unwritten;
};

} // namespace tarvelo
