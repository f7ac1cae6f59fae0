#pragma once

#include "core/crypto/identity.h"
#include "core/json.h"
#include "core/time.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <list>
#include <memory>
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

    // The trimmed name of the contact with that address, read straight from "contacts.json" in
    // the directory (either layout), for code that runs without a ContactBook. Never fails:
    // a missing or damaged file, an unknown address or a blank name give nullopt.
    static QCoro::Task<std::optional<QString>> nameOnDisk(QString directory, QString address);

    bool operator==(const Contact&) const = default;
};

// The device's contact list, kept in "contacts.json" with tombstones for removed contacts, so
// that removals survive merging with the copy in the contacts vault. Every change notifies
// listeners (synchronously), then rewrites the file durably; the write's errors reach the caller.
class ContactBook : public QObject {
    Q_OBJECT

public:
    static constexpr auto fileName = "contacts.json";
    // Tombstones older than this are forgotten at the next merge.
    static constexpr std::chrono::seconds tombstoneLifetime{90 * 24 * 3600};

    // Reads "contacts.json" in the directory. A missing, unreadable or malformed file gives an
    // empty book; a damaged file is moved aside to "contacts.json.damaged" at the first write.
    static QCoro::Task<std::unique_ptr<ContactBook>> open(QString directory);

    QString filePath() const { return _path; }

    // Every record, ordered by lower-cased name (code unit by code unit).
    QList<Contact> all() const;
    // The records of all() that carry a pending key.
    QList<Contact> withKeyChanges() const;
    std::optional<Contact> byAddress(const QString& address) const;
    // Removal times by address, in the order they were first recorded.
    QList<std::pair<QString, LocalDateTime>> tombstones() const;

    // Stores the record under its address, replacing any record there.
    QCoro::Task<> upsert(Contact contact);
    // Deletes the record (if any) and records a tombstone at the current time.
    QCoro::Task<> remove(QString address);
    // Confirms the keys ("qr" or "code"); a QR verification is never replaced by a code one.
    QCoro::Task<> markVerified(QString address, QString via);
    QCoro::Task<> acceptPendingKey(QString address);
    QCoro::Task<> rejectPendingKey(QString address);

    // {"contacts": [records of all()], "tombstones": {address: time}}: the file's content and
    // what the contacts vault stores.
    Json snapshot() const;
    // Merges a snapshot from elsewhere: newer tombstones and strictly newer records win, then
    // every record not changed after its tombstone goes. True when anything changed. Throws
    // FormatError, changing nothing, when a record of the snapshot cannot be read.
    QCoro::Task<bool> merge(Json object);

signals:
    void changed();

private:
    explicit ContactBook(QString path);

    // Insertion-ordered, keyed by address.
    template <typename V>
    struct OrderedMap {
        std::list<std::pair<QString, V>> items;
        QHash<QString, typename std::list<std::pair<QString, V>>::iterator> index;

        const V* find(const QString& key) const;
        // Replaces in place, or appends.
        void put(const QString& key, V value);
        bool erase(const QString& key);
        template <typename Predicate>
        void eraseIf(Predicate predicate);
    };

    void _put(Contact contact);
    void _notifyAndFlush();
    void _flush();

    QString _path;
    OrderedMap<Contact> _contacts;
    OrderedMap<LocalDateTime> _tombstones;
    bool _damagedOnDisk = false;
};

} // namespace tarvelo
