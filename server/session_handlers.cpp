/*
 * Serves the requests of a logged-in client. _handle picks a handler by the frame's type; the
 * handler reads the frame, usually awaits the store or the router through the shared _server, and
 * answers with send or _error. Envelopes are the exception: their delivery is detached, so it must
 * not count on the session still being there. Binding a phone takes two requests: _phoneRequest
 * stores a hashed code under keyed names, and _phoneConfirm has to build the same names to find
 * it.
 */
#include "session.h"

#include "async/detach.h"
#include "core/errors.h"
#include "core/time.h"
#include "phone_codes.h"
#include "signaling_server.h"
#include "wire/client_frames.h"
#include "wire/phone.h"
#include "wire/server_frames.h"

#include <QPointer>

#include <sodium.h>

namespace tarvelo::server {

namespace {

const char* const unknownFrameText = "Неизвестный запрос";
const char* const badPhoneText = "Такого номера не бывает";

// The push targets as the push service needs them: tokens opened. One that does not open under
// this key is left out; one stored before tokens were sealed is used as it is.
QList<PushTarget> opened(const QByteArray& key, QList<PushTarget> targets)
{
    QList<PushTarget> usable;
    for (auto& target : targets) {
        if (const auto token = openPushToken(key, target.token))
            target.token = *token;
        else if (target.token.startsWith(QLatin1String("s1.")))
            continue;
        // The list came in by value, so its entries can be moved out; their order is kept.
        usable.append(std::move(target));
    }
    return usable;
}

} // namespace

// Scans the table from the top and compares the type by content. A new request needs a row here
// besides its handler, or it is answered as an unknown one.
QCoro::Task<> Session::_handle(std::string_view type, const Json& frame)
{
    // The requests of a logged-in client, the most frequent first.
    static constexpr Route routes[] = {
        {wire::type::envelope, &Session::_envelope},
        {wire::type::ping, &Session::_ping},
        {wire::type::watch, &Session::_watch},
        {wire::type::lookup, &Session::_lookup},
        {wire::type::vaultGet, &Session::_vaultGet},
        {wire::type::vaultPut, &Session::_vaultPut},
        {wire::type::phoneRequest, &Session::_phoneRequest},
        {wire::type::phoneConfirm, &Session::_phoneConfirm},
        {wire::type::phoneLink, &Session::_phoneLink},
        {wire::type::phoneUnbind, &Session::_phoneUnbind},
        {wire::type::pushToken, &Session::_pushToken},
        {wire::type::pushTest, &Session::_pushTest},
    };
    for (const auto& route : routes) {
        if (type == route.type) {
            // A FormatError thrown by the handler's reader comes out of this co_await and goes on
            // to the caller of _handle.
            co_await (this->*route.handle)(frame);
            co_return;
        }
    }
    _error(wire::error::badFrame, unknownFrameText);
}

QCoro::Task<> Session::_ping(const Json&)
{
    send(wire::pongFrame());
    // Nothing is awaited here; the co_return makes this a coroutine, as the signature in Route
    // demands.
    co_return;
}

QCoro::Task<> Session::_vaultGet(const Json&)
{
    // The version is sent even when there is no blob, so the client learns it either way.
    const auto vault = co_await _server._storage.vault(_address);
    send(wire::vaultFrame(vault.version, vault.blob ? std::optional(vault.blob->toStdString()) : std::nullopt));
}

// Whether a number was bound is not checked, so repeating the request gets the same answer.
QCoro::Task<> Session::_phoneUnbind(const Json&)
{
    co_await _server._storage.unbindPhone(_address);
    qInfo().noquote() << "phone unbound for" << shortId(_address);
    send(wire::phoneUnboundFrame());
}

QCoro::Task<> Session::_envelope(const Json& frame)
{
    // A frame without a usable id is refused with an error alone: there is nothing to acknowledge.
    const auto id = wire::readEnvelopeId(frame);
    const auto ack = [this, &id](const char* delivery) { send(wire::ackFrame(id, delivery)); };
    wire::EnvelopeRequest envelope;
    // Caught here and not left to the caller, because the id is already known: the client gets the
    // reason as an error and then a "rejected" acknowledgement that names its envelope.
    try {
        envelope = wire::readEnvelope(frame, size_t(_server._config.maxEnvelopeBytes));
    } catch (const FormatError& error) {
        _error(wire::error::badFrame, error.what());
        ack(wire::delivery::rejected);
        co_return;
    }
    // Must be read before kind is moved into the relayed frame below.
    const bool offer = envelope.kind == "offer";
    const auto recipient = text(envelope.to);
    // The address put into the relayed frame is the session's own, not one read from the client's
    // frame.
    const auto relayed = wire::relayedEnvelopeFrame(_address.toStdString(), std::move(envelope.kind),
                                                    std::move(envelope.cipherText), std::move(envelope.epk));
    // The answer for a recipient on another node waits for that node's confirmation: the
    // client's next frames do not wait with it (each answer names its envelope).
    tarvelo::detach(_answerEnvelope(this, id, recipient, relayed, offer));
    co_return;
}

// Takes its arguments by value because it can outlive both _envelope and the session. Each way to
// success returns early; everything else ends at the "unreachable" at the bottom.
QCoro::Task<> Session::_answerEnvelope(QPointer<Session> self, std::string id, QString recipient, Json relayed, bool offer)
{
    // Taken before the first co_await, while self is certainly set. After any co_await self may be
    // null and has to be checked again.
    auto& server = self->_server;
    const auto ack = [&](const char* delivery) {
        if (self)
            self->send(wire::ackFrame(id, delivery));
    };
    try {
        if (co_await server._router.deliver(recipient, relayed, self.data()) > 0) {
            ack(wire::delivery::online);
            co_return;
        }
        // Only a call offer is worth waking a phone for; the woken device fetches it on login.
        if (self && offer && server._push.configured()) {
            const auto ticket = randomText(12);
            // Copied now, since the session may be gone once pushTargets has been awaited. The
            // ticket and the caller are the same in the push to each device.
            const auto caller = self->_address.toStdString();
            int pushed = 0;
            const auto targets = opened(server._codeKey, co_await server._storage.pushTargets(recipient));
            for (const auto& target : targets)
                pushed += server._push.push(target, Json{{"ticket", ticket.toStdString()}, {"caller", caller}});
            // The offer is held only if at least one push was counted, and "pushed" is answered
            // after the hold is in place, so the woken device has something to fetch.
            if (pushed > 0) {
                const auto wait = std::chrono::seconds(server._config.pushWaitSeconds);
                co_await server._router.holdForWake(recipient, relayed, wait);
                ack(wire::delivery::pushed);
                co_return;
            }
        }
    } catch (const StoreError& error) {
        qWarning().noquote() << error.what(); // not delivered: answered so below
    }
    ack(wire::delivery::unreachable);
}

// Replies with those of the watched addresses that are online now. The bucket is given a burst and
// a rate per second: a watchPerMinute of 30 allows 30 at once and then 30 / 60.0 = 0.5 a second.
// Dividing by 60 as an integer could round a low rate down to zero.
QCoro::Task<> Session::_watch(const Json& frame)
{
    const auto& config = _server._config;
    const auto keys = wire::readWatch(frame, size_t(config.maxWatch));
    // Anyone may watch any address; how fast a connection changes what it watches is bounded.
    if (!_watches.take(config.watchPerMinute, config.watchPerMinute / 60.0, steadyClockMs())) {
        _error(wire::error::rateLimited, rateLimitedText);
        co_return;
    }
    QStringList list;
    list.reserve(qsizetype(keys.size()));
    for (const auto& key : keys)
        list << text(key);
    std::vector<std::string> online;
    const auto onlineNow = co_await _server._router.watch(this, list);
    for (const auto& address : onlineNow)
        online.push_back(address.toStdString());
    send(wire::presenceListFrame(online));
}

QCoro::Task<> Session::_lookup(const Json& frame)
{
    const auto requested = wire::readLookup(frame, size_t(_server._config.lookupBatch));
    // The budget is charged for what was asked, not for what is found: 50 numbers cost 50 even if
    // only 3 have an owner, and malformed ones count too.
    const auto count = int(requested.size());
    if (!co_await _server._router.takeLookupBudget(_address, count, _server._config.lookupPerHour)) {
        qInfo().noquote() << "lookup limit reached by" << shortId(_address);
        _error(wire::error::rateLimited, rateLimitedText);
        co_return;
    }
    auto& storage = _server._storage;
    QList<DirectoryMatch> found;
    // A malformed number, one without an owner and one whose owner has no box address are all just
    // left out, so the answer does not tell them apart.
    for (const auto& phone : requested) {
        const auto normalized = normalizePhone(text(phone));
        if (!normalized)
            continue;
        const auto owner = co_await storage.ownerOfPhone(*normalized);
        if (!owner)
            continue;
        const auto box = co_await storage.boxAddressOf(*owner);
        if (!box)
            continue;
        // Returns the number as the client wrote it, not the normalized form, so the client can
        // match it to its own entry.
        found.append(DirectoryMatch{text(phone), *owner, *box});
    }
    send(wire::lookupResultFrame(found));
}

QCoro::Task<> Session::_vaultPut(const Json& frame)
{
    const auto put = wire::readVaultPut(frame, size_t(_server._config.maxVaultBytes));
    const auto write = co_await _server._storage.putVault(_address, put.expectedVersion, text(put.blob));
    // After a successful write only the new version goes back, as the client already has the blob.
    // A refused write is answered with the version and blob the store holds now.
    if (write.stored) {
        send(wire::vaultFrame(write.current.version, std::nullopt));
        co_return;
    }
    send(wire::vaultConflictFrame(write.current.version,
                                  write.current.blob ? std::optional(write.current.blob->toStdString()) : std::nullopt));
}

QCoro::Task<> Session::_phoneRequest(const Json& frame)
{
    const auto& config = _server._config;
    auto& storage = _server._storage;
    // Everything below uses the normalized form, so different spellings of one number share the
    // same keys and limits.
    const auto phone = normalizePhone(text(wire::readPhoneRequest(frame)));
    if (!phone) {
        _error(wire::error::badPhone, badPhoneText);
        co_return;
    }
    // With no number bound the optional is empty and equals nothing. A number already bound to
    // this address is confirmed at once, without spending a code.
    if (co_await storage.phoneOf(_address) == *phone) {
        send(wire::phoneBoundFrame(phone->toStdString(), "code"));
        co_return;
    }
    const auto now = wallClockMs();
    // Whole days by integer division: 1700000000000 gives 19675. The daily counts start afresh
    // when this number changes, not 24 hours after the first code.
    const auto day = now / 86400000;
    // Until the number is confirmed, the store knows it and the address only by keyed hashes.
    const auto phoneKey = keyedName(_server._codeKey, "phone", *phone);
    const auto identityKey = keyedName(_server._codeKey, "identity", _address);
    const auto last = co_await storage.lastCodeSentAtMs(phoneKey);
    // The pause belongs to the number, whichever address asks. With codeResendSeconds at 60, a
    // request 45 s after the last code is refused: 45000 < 60000.
    if (last && now - *last < qint64(config.codeResendSeconds) * 1000) {
        _error(wire::error::smsTooOften, "Код уже отправлен, подождите немного");
        co_return;
    }
    // The counts are of codes already sent, hence >=: a limit of 5 lets the fifth through and
    // refuses the sixth.
    if (co_await storage.codesSent(phoneKey, day) >= config.codesPerPhonePerDay
        || co_await storage.codesSent(identityKey, day) >= config.codesPerIdentityPerDay) {
        _error(wire::error::smsQuota, "На сегодня коды закончились");
        co_return;
    }
    // Drawn evenly from 0 to 999999 and padded to six digits: 42 becomes "000042". It stays text,
    // so the leading zeros are part of the code.
    const auto code = QStringLiteral("%1").arg(randombytes_uniform(1000000), 6, 10, QLatin1Char('0'));
    QByteArray salt(16, Qt::Uninitialized);
    randombytes_buf(salt.data(), size_t(salt.size()));
    // Keeps the hash, never the code itself. The address and the number go into the hash, so the
    // code fits only this pair.
    const PendingCode pending{salt, codeHash(_server._codeKey, salt, _address, *phone, code),
                              now + qint64(config.codeTtlSeconds) * 1000, config.codeAttempts};
    // Stored before it is sent, so the code can be confirmed as soon as it arrives. If sending
    // fails, the pending code is dropped but the counts stay raised.
    co_await storage.putPendingCode(identityKey, phoneKey, pending);
    co_await storage.countCodeSent(phoneKey, day, now);
    co_await storage.countCodeSent(identityKey, day, now);
    if (!_server._codes.send(*phone, code)) {
        co_await storage.dropPendingCode(identityKey, phoneKey);
        qWarning().noquote() << "code message to" << maskedPhone(*phone) << "could not be sent";
        _error(wire::error::smsFailed, "Не удалось отправить код");
        co_return;
    }
    qInfo().noquote() << "code sent to" << maskedPhone(*phone) << "for" << shortId(_address);
    send(wire::phonePendingFrame());
}

QCoro::Task<> Session::_phoneConfirm(const Json& frame)
{
    auto& storage = _server._storage;
    const auto confirm = wire::readPhoneConfirm(frame);
    const auto phone = normalizePhone(text(confirm.phone));
    if (!phone) {
        _error(wire::error::badPhone, badPhoneText);
        co_return;
    }
    const auto identityKey = keyedName(_server._codeKey, "identity", _address);
    const auto phoneKey = keyedName(_server._codeKey, "phone", *phone);
    const auto pending = co_await storage.pendingCode(identityKey, phoneKey);
    // A code that is absent, expired or out of attempts gets the same answer; one that is there
    // but no longer usable is removed on the way.
    if (!pending || pending->expiresAtMs < wallClockMs() || pending->attemptsLeft <= 0) {
        if (pending)
            co_await storage.dropPendingCode(identityKey, phoneKey);
        _error(wire::error::codeExpired, "Код устарел, запросите новый");
        co_return;
    }
    const auto hash = codeHash(_server._codeKey, pending->salt, _address, *phone, text(confirm.code).trimmed());
    // The sizes are compared first because sodium_memcmp reads the same length from both. It takes
    // constant time, so timing does not show how much of the hash matched.
    if (hash.size() != pending->hash.size()
        || sodium_memcmp(hash.constData(), pending->hash.constData(), size_t(hash.size())) != 0) {
        // Only the attempts change; salt, hash and expiry stay. With 3 attempts, two wrong codes
        // leave 2 and then 1, and the third drops the entry, so a later try is told the code has
        // expired.
        auto left = *pending;
        left.attemptsLeft -= 1;
        if (left.attemptsLeft <= 0)
            co_await storage.dropPendingCode(identityKey, phoneKey);
        else
            co_await storage.putPendingCode(identityKey, phoneKey, left);
        _error(wire::error::wrongCode, "Неверный код");
        co_return;
    }
    // Dropped before the binding, so a code works once. If bindPhone throws, the client has to
    // request a new one.
    co_await storage.dropPendingCode(identityKey, phoneKey);
    co_await storage.bindPhone(*phone, _address);
    qInfo().noquote() << "phone" << maskedPhone(*phone) << "bound to" << shortId(_address);
    const auto bound = wire::phoneBoundFrame(phone->toStdString(), "code");
    // This client is answered before the router is awaited, so its answer does not depend on the
    // delivery to the address.
    send(bound);
    co_await _server._router.deliver(_address, bound, this);
}

// Only hands out the link of the first channel with that name. The number is bound later, when the
// integration calls SignalingServer::confirmPhoneByLink.
QCoro::Task<> Session::_phoneLink(const Json& frame)
{
    const auto channel = text(wire::readPhoneLink(frame));
    for (auto* link : _server._links) {
        if (link->name() == channel) {
            send(wire::phoneLinkUrlFrame(link->linkFor(_address).toStdString()));
            co_return;
        }
    }
    _error(wire::error::channelUnavailable, "Этот способ подтверждения сейчас недоступен");
}

QCoro::Task<> Session::_pushToken(const Json& frame)
{
    const auto token = wire::readPushToken(frame);
    const PushTarget target{text(token.platform), sealPushToken(_server._codeKey, text(token.token))};
    // The token this connection stored before, in its sealed form, or none the first time; the
    // store is told which entry the new one replaces.
    const auto replacing = _lastPushToken;
    co_await _server._storage.putPushToken(_address, target, replacing);
    // Set only after the store has taken the token: if putPushToken throws, the earlier one is
    // still named as the one to replace next time.
    _lastPushToken = target.token;
}

QCoro::Task<> Session::_pushTest(const Json&)
{
    auto& push = _server._push;
    if (!push.configured()) {
        send(wire::pushTestSentFrame(0, "", std::string("Push-уведомления на этом сервере не настроены")));
        co_return;
    }
    // Goes into both the pushes and the answer, so the client can tell that an arriving probe
    // belongs to this test.
    const auto nonce = randomText(12);
    int devices = 0;
    const auto targets = opened(_server._codeKey, co_await _server._storage.pushTargets(_address));
    for (const auto& target : targets)
        devices += push.push(target, Json{{"type", "probe"}, {"nonce", nonce.toStdString()}});
    send(wire::pushTestSentFrame(devices, nonce.toStdString(),
                                 devices == 0 ? std::optional<std::string>("Нет устройств с push-уведомлениями")
                                              : std::nullopt));
}

} // namespace tarvelo::server
