#pragma once

// What the identity transfer reads from outside: offers, packages, requests and grants, apart
// from the service so that the parsers can be built on their own (fuzzing).
#include "core/crypto/identity.h"
#include "core/json.h"

#include <QString>

#include <optional>
#include <variant>

namespace tarvelo {

// A parsed transfer offer: the receiving device's public addresses and the one-time pass.
struct TransferTarget {
    QString address;
    QString boxAddress;
    QString token;
    QString fingerprint() const;
};

// An incoming request of the phone way: a device asks for this identity.
struct TransferRequest {
    QString from;
    QString fromBox; // "" when the request carries none
    QString fingerprint() const;
};

// An incoming grant of the phone way, kept sealed until the user types the code.
struct TransferGrant {
    QString from;
    QString epk;
    QString cipherText;
};

using TransferMessage = std::variant<TransferRequest, TransferGrant>;

// An opened and verified package or grant.
struct IncomingIdentity {
    Identity identity;
    QString displayName;
    std::optional<QString> phone;
    std::optional<QString> phoneVia;
};

// The offer text "tarvelo://transfer?s=<address>&b=<boxAddress>&t=<token>&v=1"; nullopt for
// anything else, or keys that are not 32 bytes.
std::optional<TransferTarget> readTransferOffer(const QString& text);

// An opened package or grant: the seed, which must belong to `from`, and the settings that
// travel with it. Throws FormatError.
IncomingIdentity readIdentityPackage(const Json& object, const QString& from);

// Whether an opened package carries this one-time pass (compared in constant time).
bool packageCarriesToken(const Json& object, const QString& token);

// An opened envelope of type "request"; nullopt for any other.
std::optional<TransferRequest> readTransferRequest(const Json& object, const QString& from);

} // namespace tarvelo
