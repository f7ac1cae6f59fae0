/*
 * Moves an identity between devices as end-to-end sealed envelopes, in one of two exchanges. With
 * an offer link, `send` answers the parsed offer and `open` checks that the token came back; by
 * phone, `requestByPhone` leads to `read`, `grant` and `unlock`, where a short code joins the key.
 * Both exchanges finish in `adopt`, which stores what was received. Each seal goes through `_seal`
 * and each opening through `_openKey`; the two meet in `deriveKey`, so both devices must derive
 * keys identically.
 */
#include "data/transfer.h"

#include "core/errors.h"
#include "core/hkdf.h"
#include "core/secrets.h"
#include "data/contacts.h"
#include "data/identity_store.h"
#include "async/next_emission.h"
#include "data/settings.h"
#include "data/signaling_client.h"

#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <argon2.h>
#include <sodium.h>

namespace tarvelo {

namespace {

// QThread::finished is a private signal, which a waiting coroutine cannot take directly; this
// relays it as a plain one, delivered on the thread the relay lives on.
class WorkerDone : public QObject {
    Q_OBJECT

signals:
    void done();
};

// Checks the length first, so the copy below can neither overrun the array nor leave part of the
// key zero.
Key32 key32(const Bytes& bytes, const char* message)
{
    if (bytes.size() != 32)
        throw FormatError(message);
    Key32 key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

Key32 decodeKey(const QString& text, const char* message)
{
    return key32(unb64(text.toStdString()), message);
}

// Serves both as the envelope kind and as the host of the offer link, so a change here alters both
// formats.
QString transferKind()
{
    return QStringLiteral("transfer");
}

// The members that come before the identity's own in each payload.
Json typedPayload(const char* type)
{
    Json object = Json::object();
    object["v"] = 1;
    object["type"] = type;
    return object;
}

// Carries no secret. The requester's address is not included either: `read` takes it from the
// envelope's `from`.
Json requestPayload(const Identity& identity)
{
    Json object = typedPayload("request");
    object["idBox"] = identity.boxAddress();
    return object;
}

// Has no "type", unlike a request or a grant; the token ties the package to the offer it answers.
Json packagePayload(const QString& token)
{
    Json object = Json::object();
    object["v"] = 1;
    object["token"] = token.toStdString();
    return object;
}

} // namespace

IdentityTransfer::IdentityTransfer(const Identity& identity, SignalingClient& signaling, AppSettings& settings,
                                   IdentityStore& identityStore)
    : _identity(identity), _signaling(signaling), _settings(settings), _identityStore(identityStore)
{
}

QString IdentityTransfer::offerFor(const Identity& identity, const QString& token)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("s"), QString::fromStdString(identity.address()));
    query.addQueryItem(QStringLiteral("b"), QString::fromStdString(identity.boxAddress()));
    query.addQueryItem(QStringLiteral("t"), token);
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("1"));
    QUrl url;
    url.setScheme(QStringLiteral("tarvelo"));
    url.setHost(transferKind());
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

std::optional<TransferTarget> IdentityTransfer::parseOffer(const QString& text)
{
    return readTransferOffer(text);
}

QString IdentityTransfer::newToken()
{
    return QString::fromStdString(b64(randomBytes(16)));
}

// The draw is uniform over 0 to 999999 and padded with zeros: 4217 becomes "004217" and is shown
// as "004 217". The space is only for reading, since `lockWithCode` drops it.
QString IdentityTransfer::newCode()
{
    ensureSodium();
    const QString digits = QStringLiteral("%1").arg(randombytes_uniform(1000000), 6, 10, QLatin1Char('0'));
    return digits.left(3) + QLatin1Char(' ') + digits.right(3);
}

Key32 IdentityTransfer::lockWithCode(const QString& code, const Key32& salt)
{
    QByteArray digits;
    const WipeOnExit wipeDigits(digits);
    // Only ASCII digits count, so "004 217", "004217" and "004-217" all give the same key.
    for (QChar c : code) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(char(c.unicode()));
    }
    Key32 out{};
    // These costs are part of the format: if two devices differ in any of them, they get different
    // keys from the same code and grants no longer open.
    const int rc = argon2id_hash_raw(/*t_cost=*/3, /*m_cost KiB=*/65536, /*parallelism=*/2, digits.constData(),
                                     size_t(digits.size()), salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK)
        throw std::runtime_error(std::string("Argon2id failed: ") + argon2_error_message(rc));
    return out;
}

QCoro::Task<AeadKey> IdentityTransfer::deriveKey(Key32 shared, Key32 ephemeralPublic, std::optional<QString> code)
{
    Bytes k1 = hkdfSha256(shared, ephemeralPublic, asBytes("tarvelo-transfer-v1"));
    // Clears this coroutine's own copy of the secret as soon as it is used, before a wait could
    // keep it in memory for longer.
    sodium_memzero(shared.data(), shared.size());
    Key32 key = key32(k1, "");
    const WipeOnExit wipeKey(key);
    sodium_memzero(k1.data(), k1.size());
    if (code) {
        // One attempt costs about a second of Argon2id: off the event loop, so screens keep moving.
        std::exception_ptr error;
        Key32 locked{};
        const WipeOnExit wipeLocked(locked);
        // The lambda works by reference on `code`, `key`, `locked` and `error` in the coroutine
        // frame, so that frame must outlive the thread, and nothing here may touch them until
        // `wait` returns.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            try {
                // An exception that left the thread function would end the program, so it is
                // carried back and rethrown on the caller's side.
                locked = lockWithCode(*code, key);
            } catch (...) {
                error = std::current_exception();
            }
        }));
        WorkerDone relay;
        QObject::connect(worker.get(), &QThread::finished, &relay, &WorkerDone::done);
        // Start only after connecting, or `finished` could be missed. The relay lives on the
        // calling thread, so `done` is queued and arrives once the event loop runs, when the wait
        // below is already in place.
        worker->start();
        co_await nextEmission(&relay, &WorkerDone::done);
        // `finished` is emitted while the thread is still winding down; this joins it before its
        // results are read and the QThread is destroyed.
        worker->wait();
        if (error)
            std::rethrow_exception(error);
        // The result depends on the code and, through the salt, on the shared secret, so neither
        // alone is enough to open the envelope.
        key = locked;
    }
    co_return AeadKey(key);
}

// Makes a fresh key pair for each envelope and sends only its public half, as `epk`. The recipient
// reaches the same shared secret from its own box key and `epk`.
QCoro::Task<IdentityTransfer::Sealed> IdentityTransfer::_seal(Json object, QString boxAddress, std::optional<QString> code)
{
    const Key32 recipient = decodeKey(boxAddress, "Ключ получателя не 32 байта");
    const BoxKeyPair ephemeral = generateBoxKeyPair();
    const AeadKey key = co_await deriveKey(x25519(ephemeral.secretKey, recipient), ephemeral.publicKey, code);
    co_return Sealed{QString::fromStdString(key.seal(object)), QString::fromStdString(b64(ephemeral.publicKey))};
}

// A wrong code raises no error here; it just yields another key, which then fails to open the
// cipher text.
QCoro::Task<AeadKey> IdentityTransfer::_openKey(const QString& epk, std::optional<QString> code)
{
    const Key32 ephemeral = decodeKey(epk, "Эфемерный ключ не 32 байта");
    co_return co_await deriveKey(x25519(_identity.boxKeyPair().secretKey, ephemeral), ephemeral, code);
}

// The result holds the seed in plain base64, so it must go nowhere but into `_seal`. Phone members
// are left out when unset, not written as null.
Json IdentityTransfer::_identityPayload(Json object) const
{
    object["seed"] = b64(_identity.seed());
    object["displayName"] = _settings.displayName().toStdString();
    if (const auto& phone = _settings.phone())
        object["phone"] = phone->toStdString();
    if (const auto& via = _settings.phoneVia())
        object["phoneVia"] = via->toStdString();
    return object;
}

IncomingIdentity IdentityTransfer::_identityFrom(const Json& object, const QString& from) const
{
    return readIdentityPackage(object, from);
}

QCoro::Task<Delivery> IdentityTransfer::send(TransferTarget target)
{
    const Sealed sealed = co_await _seal(_identityPayload(packagePayload(target.token)), target.boxAddress);
    co_return co_await _signaling.send(sealed.cipherText, transferKind(), target.address, sealed.epk,
                                       deliveryWait);
}

QCoro::Task<IncomingIdentity> IdentityTransfer::open(IncomingEnvelope envelope, QString token)
{
    if (!envelope.epk)
        throw FormatError("В посылке нет эфемерного ключа");
    const AeadKey key = co_await _openKey(*envelope.epk);
    const Json object = key.open(envelope.cipherText.toStdString());
    // The token is compared before the identity is read, so a package made for another offer is
    // refused even though it was sealed to this device.
    if (!packageCarriesToken(object, token))
        throw FormatError("Пропуск не совпал");
    co_return _identityFrom(object, envelope.from);
}

QCoro::Task<RequestOutcome> IdentityTransfer::requestByPhone(QString phone)
{
    QStringList phones;
    phones.append(phone);
    const QList<DirectoryMatch> matches = co_await _signaling.lookup(phones);
    if (matches.empty())
        co_return RequestOutcome::notRegistered;
    const DirectoryMatch& match = matches.front();
    // Stops before sealing when the number already belongs to this identity, which would otherwise
    // send a request to itself.
    if (match.address == QString::fromStdString(_identity.address()))
        co_return RequestOutcome::alreadyThisDevice;
    const Sealed sealed = co_await _seal(requestPayload(_identity), match.boxAddress);
    const Delivery delivery = co_await _signaling.send(sealed.cipherText, transferKind(), match.address,
                                                       sealed.epk, deliveryWait);
    // A push counts as sent, as the other device need not be online. A timeout is reported as
    // unreachable.
    co_return delivery == Delivery::online || delivery == Delivery::pushed ? RequestOutcome::sent
                                                                            : RequestOutcome::unreachable;
}

QCoro::Task<TransferMessage> IdentityTransfer::read(IncomingEnvelope envelope)
{
    if (!envelope.epk)
        throw FormatError("В посылке нет эфемерного ключа");
    // Tells the two messages apart by trying to open without a code. Whatever fails to open, or
    // opens as something other than a request, comes back as a grant, so a damaged envelope shows
    // its error only in `unlock`.
    try {
        const AeadKey key = co_await _openKey(*envelope.epk);
        const Json object = key.open(envelope.cipherText.toStdString());
        if (auto request = readTransferRequest(object, envelope.from))
            co_return *request;
    } catch (...) {
        // Not a request this device can open without a code: a grant, kept sealed.
    }
    co_return TransferGrant{envelope.from, *envelope.epk, envelope.cipherText};
}

// The code goes into the key but not into the envelope, so it has to reach the other device's user
// by another route.
QCoro::Task<Delivery> IdentityTransfer::grant(TransferRequest request, QString code)
{
    const Sealed sealed = co_await _seal(_identityPayload(typedPayload("grant")), request.fromBox, code);
    co_return co_await _signaling.send(sealed.cipherText, transferKind(), request.from, sealed.epk,
                                       deliveryWait);
}

// The grant stays sealed and nothing is stored, so a mistyped code can be retried with the same
// grant, at the full Argon2id cost each time.
QCoro::Task<IncomingIdentity> IdentityTransfer::unlock(TransferGrant grant, QString code)
{
    const AeadKey key = co_await _openKey(grant.epk, code);
    const Json object = key.open(grant.cipherText.toStdString());
    co_return _identityFrom(object, grant.from);
}

QCoro::Task<void> IdentityTransfer::adopt(IncomingIdentity incoming)
{
    const Key32& seed = incoming.identity.seed();
    // The seed is replaced first: if that throws, the name and phone in the settings stay as they
    // were.
    co_await _identityStore.replace(Bytes(seed.begin(), seed.end()));
    _settings.update(incoming.displayName);
    // Without a phone, `phoneVia` is dropped too, so the settings never get a binding method with
    // no number.
    _settings.setPhone(incoming.phone, incoming.phone ? incoming.phoneVia : std::nullopt);
}

} // namespace tarvelo

#include "transfer.moc"
