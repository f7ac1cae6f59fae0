#pragma once
// placeholder until the call log lands
#include <QDateTime>
#include <QObject>
#include <QString>
#include <chrono>
#include <optional>
#include <vector>
namespace tarvelo {
enum class CallDirection { incoming, outgoing };
enum class CallOutcome { answered, missed, declined, cancelled, noAnswer, busy, unreachable, failed };
struct CallLogEntry {
    QString callId, peerAddress, peerName; bool incoming = false; QDateTime startedAt; CallOutcome outcome = CallOutcome::failed; bool video = false; std::chrono::milliseconds duration{0}; bool seen = false;
};
class CallLog : public QObject {
    Q_OBJECT
public:
    void record(const CallLogEntry& entry, const std::optional<QString>& replacing = std::nullopt) { Q_UNUSED(replacing); for (auto& e : entries) if (e.callId == entry.callId) { e = entry; return; } entries.insert(entries.begin(), entry); }
    std::vector<CallLogEntry> entries;
};
}
