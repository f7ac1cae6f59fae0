#pragma once

#include "core/crypto/identity.h"
#include "data/contact.h"

#include <QString>

#include <optional>

namespace tarvelo {

// Two public keys and a suggested name, exchanged as a link or QR code without the server:
// "tarvelo://add?s=<address>&b=<boxAddress>&n=<name>&v=1".
struct Invite {
    QString address;    // b64 of the inviter's Ed25519 key
    QString boxAddress; // b64 of the inviter's X25519 key
    QString name;       // "" when none

    static Invite fromIdentity(const Identity& identity, const QString& name);

    // Reads a scanned or pasted text: the "tarvelo://add" link, or an "https" link whose path
    // is "/i/<address>" on any host. Never fails: anything that is not an invite with two
    // valid keys gives nullopt.
    static std::optional<Invite> tryParse(const QString& text);

    // The link text (also the QR code's content). The query is form-encoded: UTF-8, a space as
    // "+", every byte outside A-Z a-z 0-9 "-._~" as %XX; an empty value is its bare name.
    QString toUri() const;

    // A new, unverified contact; named by its key's fingerprint when the invite has no name.
    Contact toContact() const;

    bool operator==(const Invite&) const = default;

    // A valid key: b64 text without padding that decodes to exactly 32 bytes.
    static bool _isKey(const QString& text);
};

} // namespace tarvelo
