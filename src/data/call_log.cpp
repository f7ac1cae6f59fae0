#include "data/call_log.h"

#include "data/contacts.h"
#include "data/durable_file.h"

#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QFile>
#include <QLockFile>

#include <algorithm>
#include <array>

namespace tarvelo {

namespace {

constexpr std::array<const char*, 8> outcomeNames = {"answered", "missed",   "declined",    "cancelled",
                                                      "noAnswer", "busy",     "unreachable", "failed"};

constexpr std::chrono::milliseconds lockPollInterval{2};

// A member of the expected JSON type, absent for missing or null; false for another type.
template <typename T, typename Check>
bool readMember(const Json& object, const char* key, Check isType, std::optional<T>& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!isType(*it))
        return false;
    out = it->get<T>();
    return true;
}

// Holds "<log>.lock" for one read-merge-write. Waits without blocking the event loop.
QCoro::Task<std::unique_ptr<QLockFile>> lockLog(QString path)
{
    auto lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    const QDeadlineTimer deadline(CallLog::lockTimeout);
    while (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError)
            throw StorageError("cannot create the call log lock " + path.toStdString());
        if (deadline.hasExpired())
            throw StorageError("the call log stays locked by another writer: " + path.toStdString());
        co_await QCoro::sleepFor(lockPollInterval);
    }
    co_return lock;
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
    entry.outcome = outcome ? callOutcomeFromName(QString::fromStdString(*outcome)).value_or(CallOutcome::failed)
                            : CallOutcome::failed;
    entry.video = video.value_or(false);
    entry.duration = std::chrono::milliseconds(std::max<std::int64_t>(0, durationMs.value_or(0)));
    entry.seen = seen.value_or(false);
    return entry;
}

// ---- CallLog ----

CallLog::CallLog(QString path) : _path(std::move(path)) {}

QCoro::Task<std::unique_ptr<CallLog>> CallLog::open(QString directory)
{
    std::unique_ptr<CallLog> log(new CallLog(directory + QStringLiteral("/") + QString::fromLatin1(fileName)));
    log->_entries = _read(log->_path);
    co_return log;
}

int CallLog::unseenMissed() const
{
    return int(std::count_if(_entries.begin(), _entries.end(), [](const auto& e) { return e.isUnseenMissed(); }));
}

QCoro::Task<> CallLog::record(CallLogEntry entry, std::optional<QString> replacing)
{
    const auto lock = co_await lockLog(_path);
    _entries = _merge(_read(_path), entry, replacing);
    emit changed();
    _write(_path, _entries);
}

QCoro::Task<> CallLog::reload()
{
    _entries = _read(_path);
    emit changed();
    co_return;
}

QCoro::Task<> CallLog::markMissedSeen()
{
    const auto lock = co_await lockLog(_path);
    QList<CallLogEntry> list = _read(_path);
    if (std::none_of(list.begin(), list.end(), [](const auto& e) { return e.isUnseenMissed(); }))
        co_return;
    for (CallLogEntry& entry : list) {
        if (entry.isUnseenMissed())
            entry = entry.copyWith(std::nullopt, true);
    }
    _entries = list;
    emit changed();
    _write(_path, _entries);
}

QCoro::Task<> CallLog::clear()
{
    const auto lock = co_await lockLog(_path);
    _entries.clear();
    emit changed();
    _write(_path, _entries);
}

QCoro::Task<> CallLog::noteIncomingOnDisk(QString directory, QString ticket, QString callerAddress)
{
    try {
        const QString path = directory + QStringLiteral("/") + QString::fromLatin1(fileName);
        CallLogEntry placeholder;
        placeholder.callId = ticket;
        placeholder.peerAddress = callerAddress;
        placeholder.peerName = (co_await Contact::nameOnDisk(directory, callerAddress)).value_or(QString());
        placeholder.incoming = true;
        placeholder.startedAt = LocalDateTime::now();
        placeholder.outcome = CallOutcome::missed;
        const auto lock = co_await lockLog(path);
        _write(path, _merge(_read(path), placeholder, std::nullopt));
    } catch (const std::exception&) {
        // The handler has no one to report to; the incoming-call screen must still be raised.
    }
}

QList<CallLogEntry> CallLog::_read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray content = file.readAll();
    const Json value = Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_array())
        return {};
    QList<CallLogEntry> entries;
    entries.reserve(qsizetype(value.size()));
    for (const Json& element : value) {
        if (auto entry = CallLogEntry::fromJson(element))
            entries.append(std::move(*entry));
    }
    return entries;
}

void CallLog::_write(const QString& path, const QList<CallLogEntry>& entries)
{
    Json array = Json::array();
    for (const CallLogEntry& entry : entries)
        array.push_back(entry.toJson());
    writeFileDurably(path, QByteArray::fromStdString(array.dump()));
}

QList<CallLogEntry> CallLog::_merge(QList<CallLogEntry> list, const CallLogEntry& entry,
                                    const std::optional<QString>& replacing)
{
    const auto found = std::find_if(list.begin(), list.end(), [&](const CallLogEntry& existing) {
        return existing.callId == entry.callId || (replacing && existing.callId == *replacing);
    });
    if (found == list.end()) {
        list.prepend(entry);
        if (list.size() > maxEntries)
            list.resize(maxEntries);
        return list;
    }
    *found = entry.copyWith(entry.peerName.isEmpty() ? std::optional<QString>(found->peerName) : std::nullopt,
                            std::nullopt, found->startedAt);
    return list;
}

} // namespace tarvelo
