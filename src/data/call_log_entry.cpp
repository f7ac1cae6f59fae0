/*
 * Converts call records to and from JSON, singly and as the array that makes up the file. Writing
 * leaves out false video and seen flags and a duration below one millisecond; reading fills in
 * false and zero for them. Reading forgives absence but not a wrong type: null counts as missing,
 * while a number where text belongs rejects the record. A rejected record costs only itself, since
 * readCallLogFile skips it, sets damaged and goes on.
 */
#include "data/call_log_entry.h"

#include <array>

namespace tarvelo {

namespace {

// Indexed by the CallOutcome value in both directions, so the order must match the enum: noAnswer
// is 4 and finds the fifth name here. A new outcome needs its name at the same position.
constexpr std::array<const char*, 8> outcomeNames = {"answered", "missed",   "declined",    "cancelled",
                                                      "noAnswer", "busy",     "unreachable", "failed"};

// A member of the expected JSON type, absent for missing or null; false for another type.
template <typename T, typename Check>
bool readMember(const Json& object, const char* key, Check isType, std::optional<T>& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    // Checked before get, which would throw on a value of another type.
    if (!isType(*it))
        return false;
    out = it->get<T>();
    return true;
}

} // namespace

QString callOutcomeName(CallOutcome outcome)
{
    return QString::fromLatin1(outcomeNames[size_t(outcome)]);
}

std::optional<CallOutcome> callOutcomeFromName(const QString& name)
{
    for (size_t i = 0; i < outcomeNames.size(); ++i) {
        if (name == QLatin1String(outcomeNames[i]))
            return CallOutcome(i);
    }
    return std::nullopt;
}

// ---- CallLogEntry ----

CallLogEntry CallLogEntry::copyWith(std::optional<QString> newPeerName, std::optional<bool> newSeen,
                                    std::optional<LocalDateTime> newStartedAt) const
{
    // An argument of nullopt means keep, so a name is emptied by passing an empty QString.
    CallLogEntry copy = *this;
    if (newPeerName)
        copy.peerName = std::move(*newPeerName);
    if (newSeen)
        copy.seen = *newSeen;
    if (newStartedAt)
        copy.startedAt = *newStartedAt;
    return copy;
}

Json CallLogEntry::toJson() const
{
    Json out = Json::object();
    out["callId"] = callId.toStdString();
    out["peerAddress"] = peerAddress.toStdString();
    out["peerName"] = peerName.toStdString();
    out["incoming"] = incoming;
    out["startedAt"] = startedAt.toIso();
    out["outcome"] = callOutcomeName(outcome).toStdString();
    if (video)
        out["video"] = true;
    // Whole milliseconds are stored: 1234567 microseconds become 1234 and read back as 1234000.
    if (const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); ms > 0)
        out["durationMs"] = ms;
    if (seen)
        out["seen"] = true;
    return out;
}

std::optional<CallLogEntry> CallLogEntry::fromJson(const Json& object)
{
    if (!object.is_object())
        return std::nullopt;
    const auto isString = [](const Json& v) { return v.is_string(); };
    const auto isBool = [](const Json& v) { return v.is_boolean(); };
    const auto isInteger = [](const Json& v) { return v.is_number_integer(); };
    std::optional<std::string> callId, peerAddress, peerName, startedAt, outcome;
    std::optional<bool> incoming, video, seen;
    std::optional<std::int64_t> durationMs;
    // callId and startedAt are tested twice because readMember accepts an absent or null member
    // and leaves its optional empty; for the others that leads to a default below.
    if (!readMember(object, "callId", isString, callId) || !callId
        || !readMember(object, "peerAddress", isString, peerAddress)
        || !readMember(object, "peerName", isString, peerName) || !readMember(object, "incoming", isBool, incoming)
        || !readMember(object, "startedAt", isString, startedAt) || !startedAt
        || !readMember(object, "outcome", isString, outcome) || !readMember(object, "video", isBool, video)
        || !readMember(object, "durationMs", isInteger, durationMs) || !readMember(object, "seen", isBool, seen))
        return std::nullopt;
    const auto started = LocalDateTime::fromIso(*startedAt);
    if (!started)
        return std::nullopt;
    CallLogEntry entry;
    entry.callId = QString::fromStdString(*callId);
    entry.peerAddress = QString::fromStdString(peerAddress.value_or(std::string()));
    entry.peerName = QString::fromStdString(peerName.value_or(std::string()));
    entry.incoming = incoming.value_or(false);
    entry.startedAt = *started;
    // Absent, null and unknown names all end as failed, so an unfamiliar outcome neither loses the
    // record nor marks the file damaged.
    entry.outcome = outcome ? callOutcomeFromName(QString::fromStdString(*outcome)).value_or(CallOutcome::failed)
                            : CallOutcome::failed;
    entry.video = video.value_or(false);
    entry.duration = std::chrono::milliseconds(durationMs.value_or(0));
    entry.seen = seen.value_or(false);
    return entry;
}

CallLogFile readCallLogFile(const QByteArray& content)
{
    CallLogFile file;
    // With exceptions off, malformed or empty content gives a discarded value, which is not an
    // array and so counts as damaged.
    const Json value = Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_array()) {
        file.damaged = true;
        return file;
    }
    file.entries.reserve(qsizetype(value.size()));
    for (const Json& element : value) {
        if (auto entry = CallLogEntry::fromJson(element))
            file.entries.append(std::move(*entry));
        else
            file.damaged = true;
    }
    return file;
}

QByteArray writeCallLogFile(const QList<CallLogEntry>& entries)
{
    Json array = Json::array();
    for (const CallLogEntry& entry : entries)
        array.push_back(entry.toJson());
    // dump throws on text that is not UTF-8; the strings in the array come from
    // QString::toStdString, which produces UTF-8.
    return QByteArray::fromStdString(array.dump());
}

} // namespace tarvelo
