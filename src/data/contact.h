#pragma once

// A contact record and the contacts file format, apart from the book so that the parser can be
// built on its own (fuzzing).
#include "core/crypto/identity.h"
#include "core/json.h"
#include "core/time.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace tarvelo {

// A key pair seen for a contact that differs from the one in force, waiting for the user.
struct PendingKeyChange {
    QString address;    // b64 of the new Ed25519 key
    QString boxAddress; // b64 of the new X25519 key
    LocalDateTime seenAt;

    QString fingerprint() const;
    bool operator==(const PendingKeyChange&) const = default;
};

// One person the user can call: a display name bound to a signing key (its b64 text is the
// address, the key of the book) and a box key. A value: every change builds a new record.
struct Contact {
    QString address;
    QString boxAddress;
    QString name; // "" when none was given
    LocalDateTime addedAt;
    std::optional<QString> phone;
    std::optional<LocalDateTime> verifiedAt;
    std::optional<QString> verifiedVia; // "qr" or "code"
    std::optional<PendingKeyChange> pendingKey;
    std::optional<QString> rejectedKey;
    LocalDateTime updatedAt;

    // The two public keys. Throws FormatError when an address is not b64.
    PeerKeys keys() const;
    QString fingerprint() const { return fingerprintOf(address); }
    // How any address is shown to people: eight groups of four characters.
    // Throws FormatError when the text is not b64.
    static QString fingerprintOf(const QString& address);

    // The record as stored: members in a fixed order, absent optionals left out.
    Json toJson() const;
    // Throws FormatError (Russian text) when a required member is missing or has the wrong type.
    static Contact fromJson(const Json& object);

    // A copy with the given fields replaced and updatedAt set to now.
    Contact copyWith(std::optional<QString> newName = std::nullopt, std::optional<LocalDateTime> newVerifiedAt = std::nullopt,
                     std::optional<QString> newVerifiedVia = std::nullopt) const;
    // The pending keys in force: same name, phone and addedAt; unverified; updatedAt now.
    // Without a pending key, the record itself.
    Contact acceptingPendingKey() const;
    // The pending key dropped and remembered as rejected; updatedAt now.
    Contact rejectingPendingKey() const;

    bool operator==(const Contact&) const = default;
};

// A tombstone's value as a time: the value turned into text, then parsed.
std::optional<LocalDateTime> tombstoneTime(const Json& value);

// What "contacts.json" holds: {"contacts": [records], "tombstones": {address: time}}, or, in
// the older layout, the array of records alone. damaged is true when the content is neither,
// or a record or tombstone in it cannot be read; the readable ones are kept either way.
struct ContactsFile {
    QList<Contact> contacts;
    QList<std::pair<QString, LocalDateTime>> tombstones;
    bool damaged = false;
};
ContactsFile readContactsFile(const QByteArray& content);

// The trimmed name of the record with that address in a contacts file's content (either
// layout); nullopt for damaged content, an unknown address or a blank name.
std::optional<QString> contactNameIn(const QByteArray& content, const QString& address);

} // namespace tarvelo
