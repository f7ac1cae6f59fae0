#pragma once

#include "core/json.h"
#include "core/time.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace tarvelo {

enum class CallDirection { incoming, outgoing };

// In this order; the call log screen words them.
enum class CallOutcome { answered, missed, declined, cancelled, noAnswer, busy, unreachable, failed };

// "answered", "noAnswer", …: the name stored in the log file.
QString callOutcomeName(CallOutcome outcome);
std::optional<CallOutcome> callOutcomeFromName(const QString& name);

// One call in the history. A value: copyWith builds a changed copy.
struct CallLogEntry {
    QString callId;      // the call's identifier, or the push ticket of a placeholder
    QString peerAddress; // may be empty
    QString peerName;    // the name shown at the time of the call; may be empty
    bool incoming = false;
    LocalDateTime startedAt; // first connected, else when the record was made
    CallOutcome outcome = CallOutcome::failed;
    bool video = false;
    std::chrono::microseconds duration{0}; // connected time
    bool seen = false;                     // the user has looked at this missed call

    CallDirection direction() const { return incoming ? CallDirection::incoming : CallDirection::outgoing; }
    bool isUnseenMissed() const { return outcome == CallOutcome::missed && !seen; }

    CallLogEntry copyWith(std::optional<QString> newPeerName = std::nullopt, std::optional<bool> newSeen = std::nullopt,
                          std::optional<LocalDateTime> newStartedAt = std::nullopt) const;

    Json toJson() const;
    // nullopt for a record that cannot be read (no "callId", no parseable "startedAt", a member
    // of the wrong type). An unknown outcome reads as failed.
    static std::optional<CallLogEntry> fromJson(const Json& object);

    bool operator==(const CallLogEntry&) const = default;
};

// The call history in "call_log.json", newest first, at most 300 records. Every change reads
// the file afresh under "call_log.json.lock", merges, notifies and rewrites the file durably
// before the lock is released, so the push handler's process and the application never tear
// the file or drop each other's records.
class CallLog : public QObject {
    Q_OBJECT
    Q_PROPERTY(int unseenMissed READ unseenMissed NOTIFY changed)

public:
    static constexpr auto fileName = "call_log.json";
    static constexpr qsizetype maxEntries = 300;
    // How long a change waits for the other writer before it fails with StorageError.
    static constexpr std::chrono::milliseconds lockTimeout{10'000};

    // Reads "call_log.json" in the directory; a missing or damaged file is an empty log.
    static QCoro::Task<std::unique_ptr<CallLog>> open(QString directory);

    QString filePath() const { return _path; }
    QList<CallLogEntry> entries() const { return _entries; }
    int unseenMissed() const;

    // Merges one record: it replaces the record with its callId (or with `replacing`), keeping
    // that record's startedAt and, when the new name is empty, its name; otherwise it goes
    // first and the log is cut to 300. Throws StorageError when the file cannot be written.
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

    static QList<CallLogEntry> _read(const QString& path);
    static void _write(const QString& path, const QList<CallLogEntry>& entries);
    static QList<CallLogEntry> _merge(QList<CallLogEntry> list, const CallLogEntry& entry,
                                      const std::optional<QString>& replacing);

    QString _path;
    QList<CallLogEntry> _entries;
};

} // namespace tarvelo
