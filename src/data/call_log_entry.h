#pragma once

// A call log record and the file format, apart from the store so that the parser can be
// built on its own (fuzzing).
#include "core/json.h"
#include "core/time.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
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

// What "call_log.json" holds: a JSON array of records. damaged is true when the content is not
// such an array or a record in it cannot be read; the readable records are kept either way.
struct CallLogFile {
    QList<CallLogEntry> entries;
    bool damaged = false;
};
CallLogFile readCallLogFile(const QByteArray& content);
QByteArray writeCallLogFile(const QList<CallLogEntry>& entries);

} // namespace tarvelo
