#pragma once

#include "core/crypto/envelope.h"
#include "data/transfer_format.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>
#include <variant>

namespace tarvelo {

class AppSettings;
class IdentityStore;
class SignalingClient;
struct IncomingEnvelope;
enum class Delivery;

enum class RequestOutcome { sent, notRegistered, alreadyThisDevice, unreachable };

// Moves the identity seed between two devices through sealed "transfer" envelopes: by a QR
// offer and a package, or by phone number, a request and a grant locked with a six-digit code.
// Keeps no state between calls.
class IdentityTransfer : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds deliveryWait{20000};

    IdentityTransfer(const Identity& identity, SignalingClient& signaling, AppSettings& settings, IdentityStore& identityStore);

    static QString offerFor(const Identity& identity, const QString& token);
    QString offer(const QString& token) const { return offerFor(_identity, token); }
    static std::optional<TransferTarget> parseOffer(const QString& text);
    static QString newToken();
    static QString newCode();

    QCoro::Task<Delivery> send(TransferTarget target);
    QCoro::Task<IncomingIdentity> open(IncomingEnvelope envelope, QString token);
    QCoro::Task<RequestOutcome> requestByPhone(QString phone);
    QCoro::Task<TransferMessage> read(IncomingEnvelope envelope);
    QCoro::Task<Delivery> grant(TransferRequest request, QString code);
    QCoro::Task<IncomingIdentity> unlock(TransferGrant grant, QString code);
    QCoro::Task<void> adopt(IncomingIdentity incoming);

    // The envelope key: HKDF of the shared secret salted with the ephemeral key, then, with a
    // code, Argon2id of the code's digits salted with that. Argon2id runs on a worker thread.
    static QCoro::Task<AeadKey> deriveKey(Key32 shared, Key32 ephemeralPublic, std::optional<QString> code);
    // Argon2id v1.3, parallelism 2, 64 MiB, 3 passes, 32 bytes: the cost of one code attempt.
    static Key32 lockWithCode(const QString& code, const Key32& salt);

private:
    struct Sealed {
        QString cipherText;
        QString epk;
    };
    QCoro::Task<Sealed> _seal(Json object, QString boxAddress, std::optional<QString> code = std::nullopt);
    QCoro::Task<AeadKey> _openKey(const QString& epk, std::optional<QString> code = std::nullopt);
    IncomingIdentity _identityFrom(const Json& object, const QString& from) const;
    Json _identityPayload(Json object) const;

    const Identity& _identity;
    SignalingClient& _signaling;
    AppSettings& _settings;
    IdentityStore& _identityStore;
};

} // namespace tarvelo
