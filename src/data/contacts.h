#pragma once

#include "data/contact.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace tarvelo {

// The trimmed name of the contact with that address, read straight from "contacts.json" in the
// directory (either layout), for code that runs without a ContactBook. Never fails: a missing
// or damaged file, an unknown address or a blank name give nullopt.
QCoro::Task<std::optional<QString>> contactNameOnDisk(QString directory, QString address);

// The device's contact list, kept in "contacts.json" with tombstones for removed contacts, so
// that removals survive merging with the copy in the contacts vault. The application and
// tarvelo-cli may change one profile's book at the same time: every change takes
// "contacts.json.lock" (StoreLock), reads the file afresh, applies itself to what the file
// holds, rewrites the file durably and only then shows the result and notifies listeners. A
// change that cannot be written throws StorageError and the book keeps what the file has.
class ContactBook : public QObject {
    Q_OBJECT

public:
    static constexpr auto fileName = "contacts.json";
    // Tombstones older than this are forgotten at the next change.
    static constexpr std::chrono::seconds tombstoneLifetime{90 * 24 * 3600};

    // Reads "contacts.json" in the directory. A missing or unreadable file gives an empty book.
    // Of a damaged file the readable records are kept, and a copy of the file is kept beside it
    // (see keepDamagedCopy) before anything is written over it.
    static QCoro::Task<std::unique_ptr<ContactBook>> open(QString directory);

    QString filePath() const { return _path; }
    // The copy of a damaged file this open kept aside, to tell the user once; nullopt when the
    // file was whole or its copy had been kept before.
    std::optional<QString> keptDamagedCopy() const { return _keptDamagedCopy; }

    // Every record, ordered by lower-cased name (code unit by code unit).
    QList<Contact> all() const;
    // The records of all() that carry a pending key.
    QList<Contact> withKeyChanges() const;
    std::optional<Contact> byAddress(const QString& address) const;
    // The contacts a typed text names, by the first rule that finds any: the whole address; the
    // name (case ignored); the fingerprint or its start (spaces and case ignored); the start of
    // the address. A start needs at least minimumPrefix characters. More than one result means
    // the text is ambiguous.
    QList<Contact> named(const QString& text) const;
    static constexpr qsizetype minimumPrefix = 4;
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

        // The index points into items: moved (the list keeps its nodes), never copied.
        OrderedMap() = default;
        OrderedMap(const OrderedMap&) = delete;
        OrderedMap& operator=(const OrderedMap&) = delete;
        OrderedMap(OrderedMap&&) = default;
        OrderedMap& operator=(OrderedMap&&) = default;

        const V* find(const QString& key) const;
        // Replaces in place, or appends.
        void put(const QString& key, V value);
        bool erase(const QString& key);
        template <typename Predicate>
        void eraseIf(Predicate predicate);
    };

    // The records and tombstones: what the file holds and what a change works on.
    struct State {
        OrderedMap<Contact> contacts;
        OrderedMap<LocalDateTime> tombstones;
    };

    static State _stateOf(const ContactsFile& file);
    static Json _snapshotOf(const State& state);
    // Under the lock: the file as it is now, a change applied to it (true when it changed
    // anything), the file rewritten, then the book. Returns what the change returned.
    QCoro::Task<bool> _change(std::function<bool(State&)> change);

    QString _path;
    State _state;
    std::optional<QString> _keptDamagedCopy;
};

} // namespace tarvelo
