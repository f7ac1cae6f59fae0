/*
 * Answers lookups from an in-memory state and sends every edit through _change, which reads the
 * contacts file afresh under the store lock, lets a callback alter that fresh state, drops expired
 * tombstones, writes the file and only then replaces the memory. Memory can therefore trail the
 * file until the next change. A removed address leaves a tombstone with its time, and merge weighs
 * that time against a record's updatedAt to decide whether the contact stays.
 */
#include "data/contacts.h"

#include "core/errors.h"
#include "data/durable_file.h"
#include "data/store_lock.h"

#include <algorithm>

namespace tarvelo {

namespace {

// The records ordered by lower-cased name (code unit by code unit), ties in insertion order.
template <typename Items>
std::vector<const Contact*> byLowerName(const Items& items)
{
    // Names are lowered once, before the sort, not in each comparison. The pointers lead into
    // items, so the result holds only while that list is left alone.
    std::vector<std::pair<QString, const Contact*>> keyed;
    keyed.reserve(items.size());
    for (const auto& [address, contact] : items)
        keyed.emplace_back(contact.name.toLower(), &contact);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Contact*> out;
    out.reserve(keyed.size());
    for (const auto& [key, contact] : keyed)
        out.push_back(contact);
    return out;
}

} // namespace

// Reads the file directly, with no ContactBook and no lock. A file that cannot be read counts as
// having no name for the address.
QCoro::Task<std::optional<QString>> contactNameOnDisk(QString directory, QString address)
{
    try {
        const auto content = readWholeFile(directory + QStringLiteral("/") + QString::fromLatin1(ContactBook::fileName));
        co_return content ? contactNameIn(*content, address) : std::nullopt;
    } catch (const StorageError&) {
        co_return std::nullopt;
    }
}

// ---- OrderedMap ----

template <typename V>
const V* ContactBook::OrderedMap<V>::find(const QString& key) const
{
    const auto it = index.constFind(key);
    return it == index.constEnd() ? nullptr : &(*it)->second;
}

template <typename V>
void ContactBook::OrderedMap<V>::put(const QString& key, V value)
{
    // A known key keeps its place and only its value changes, so replacing a contact does not move
    // it among others of the same name.
    if (const auto it = index.constFind(key); it != index.constEnd()) {
        (*it)->second = std::move(value);
        return;
    }
    items.emplace_back(key, std::move(value));
    index.insert(key, std::prev(items.end()));
}

template <typename V>
bool ContactBook::OrderedMap<V>::erase(const QString& key)
{
    const auto it = index.constFind(key);
    if (it == index.constEnd())
        return false;
    // The item goes first because the index entry holds the iterator that leads to it.
    items.erase(*it);
    index.erase(it);
    return true;
}

template <typename V>
template <typename Predicate>
void ContactBook::OrderedMap<V>::eraseIf(Predicate predicate)
{
    for (auto it = items.begin(); it != items.end();) {
        if (predicate(it->first, it->second)) {
            // The key lives inside the item, so the index entry has to go before the item is
            // erased.
            index.remove(it->first);
            it = items.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- ContactBook ----

ContactBook::ContactBook(QString path) : _path(std::move(path)) {}

// When an address occurs twice in the file, the later record wins but takes the place of the
// first.
ContactBook::State ContactBook::_stateOf(const ContactsFile& file)
{
    State state;
    for (const Contact& contact : file.contacts)
        state.contacts.put(contact.address, contact);
    for (const auto& [address, removedAt] : file.tombstones)
        state.tombstones.put(address, removedAt);
    return state;
}

QCoro::Task<std::unique_ptr<ContactBook>> ContactBook::open(QString directory)
{
    std::unique_ptr<ContactBook> book(
        new ContactBook(directory + QStringLiteral("/") + QString::fromLatin1(fileName)));
    try {
        if (const auto content = readWholeFile(book->_path)) {
            const ContactsFile file = readContactsFile(*content);
            if (file.damaged)
                book->_keptDamagedCopy = keepDamagedCopy(book->_path, *content);
            book->_state = _stateOf(file);
        }
    } catch (const StorageError&) {
        // An unreadable file is an empty book for now; no change writes over it (see _change).
    }
    co_return book;
}

QCoro::Task<bool> ContactBook::_change(std::function<bool(State&)> change)
{
    // The lock lives until the coroutine ends, so reading, changing, writing and notifying form
    // one step for other writers that take it. The change is applied to what the file holds now,
    // not to _state, which keeps another process's edits. A StorageError from the read leaves
    // before anything is written.
    const auto lock = co_await StoreLock::acquire(_path);
    State state;
    if (const auto content = readWholeFile(_path)) {
        const ContactsFile file = readContactsFile(*content);
        // The rewrite below holds only the records that could be read, so the damaged content is
        // set aside first.
        if (file.damaged)
            keepDamagedCopy(_path, *content);
        state = _stateOf(file);
    }
    const bool altered = change(state);
    // Pruning follows the change, so an expired tombstone brought in by merge still removes its
    // contact before it is dropped. Pruning alone does not set altered and so causes no write.
    const LocalDateTime horizon = LocalDateTime::now() - tombstoneLifetime;
    state.tombstones.eraseIf([&](const QString&, const LocalDateTime& removedAt) { return removedAt < horizon; });
    if (altered)
        writeFileDurably(_path, QByteArray::fromStdString(_snapshotOf(state).dump()));
    // What another process wrote since the last change shows up here too.
    const bool shown = altered || _snapshotOf(state) != snapshot();
    // Reached only once any write has succeeded, so a failed one leaves memory as it was.
    _state = std::move(state);
    if (shown)
        emit changed();
    co_return altered;
}

QList<Contact> ContactBook::all() const
{
    QList<Contact> out;
    for (const Contact* contact : byLowerName(_state.contacts.items))
        out.append(*contact);
    return out;
}

// Finds whom a typed text means: an exact address first, then each rule in turn, where the first
// rule with any match decides. A name that is also the start of another contact's address thus
// gives only the named contact. Several results mean the text is ambiguous.
QList<Contact> ContactBook::named(const QString& text) const
{
    const QString typed = text.trimmed();
    if (typed.isEmpty())
        return {};
    if (auto contact = byAddress(typed))
        return {*contact};
    // Spaces and case are ignored in fingerprints: "ab12 cd34" becomes "AB12CD34". Addresses are
    // compared exactly, since case matters in base64.
    const auto compact = [](QString fingerprint) { return fingerprint.remove(QLatin1Char(' ')).toUpper(); };
    const QString typedFingerprint = compact(typed);
    const std::function<bool(const Contact&)> rules[] = {
        [&](const Contact& c) { return c.name.compare(typed, Qt::CaseInsensitive) == 0; },
        [&](const Contact& c) {
            if (typedFingerprint.size() < minimumPrefix)
                return false;
            try {
                return compact(c.fingerprint()).startsWith(typedFingerprint);
            } catch (const std::exception&) {
                return false; // a damaged address has no fingerprint
            }
        },
        [&](const Contact& c) { return typed.size() >= minimumPrefix && c.address.startsWith(typed); },
    };
    const QList<Contact> every = all();
    for (const auto& rule : rules) {
        QList<Contact> found;
        for (const Contact& contact : every) {
            if (rule(contact))
                found.append(contact);
        }
        if (!found.isEmpty())
            return found;
    }
    return {};
}

QList<Contact> ContactBook::withKeyChanges() const
{
    QList<Contact> out;
    for (const Contact& contact : all()) {
        if (contact.pendingKey)
            out.append(contact);
    }
    return out;
}

// Returns a copy, because the next change replaces the state that find points into.
std::optional<Contact> ContactBook::byAddress(const QString& address) const
{
    const Contact* contact = _state.contacts.find(address);
    return contact ? std::optional<Contact>(*contact) : std::nullopt;
}

QList<std::pair<QString, LocalDateTime>> ContactBook::tombstones() const
{
    return QList<std::pair<QString, LocalDateTime>>(_state.tombstones.items.begin(), _state.tombstones.items.end());
}

// The record is stored as given, updatedAt included, and a tombstone for its address stays. Unless
// updatedAt is later than that tombstone, the next merge removes the contact again.
QCoro::Task<> ContactBook::upsert(Contact contact)
{
    // The callback may run only after a wait for the lock. Capturing by reference works because
    // contact is a by-value parameter and lives in this coroutine's frame until the await is over.
    QCoro::Task<bool> change = _change([&contact](State& state) {
        state.contacts.put(contact.address, contact);
        return true;
    });
    co_await std::move(change);
}

// The tombstone is set even when no such contact is here, so a merged copy of the record last
// updated before now is removed as well.
QCoro::Task<> ContactBook::remove(QString address)
{
    QCoro::Task<bool> change = _change([&address](State& state) {
        state.contacts.erase(address);
        state.tombstones.put(address, LocalDateTime::now());
        return true;
    });
    co_await std::move(change);
}

QCoro::Task<> ContactBook::markVerified(QString address, QString via)
{
    QCoro::Task<bool> change = _change([&](State& state) {
        const Contact* contact = state.contacts.find(address);
        if (!contact)
            return false;
        if (contact->verifiedVia == QStringLiteral("qr") && via != QStringLiteral("qr"))
            return false; // a QR check is never replaced by a weaker one
        // copyWith also renews updatedAt, which lets the verified record win over older copies in
        // a merge. A repeated "qr" check gets here too and renews verifiedAt.
        state.contacts.put(address, contact->copyWith(std::nullopt, LocalDateTime::now(), via));
        return true;
    });
    co_await std::move(change);
}

QCoro::Task<> ContactBook::acceptPendingKey(QString address)
{
    QCoro::Task<bool> change = _change([&address](State& state) {
        const Contact* contact = state.contacts.find(address);
        if (!contact || !contact->pendingKey)
            return false;
        Contact accepted = contact->acceptingPendingKey();
        // When only the box key changed the address is the same, and the record is replaced in
        // place without a tombstone.
        if (accepted.address != address) {
            // The old address is gone for good: its tombstone keeps a copy of the old record
            // (the vault's, another device's) from bringing it back beside the moved contact.
            state.contacts.erase(address);
            state.tombstones.put(address, accepted.updatedAt);
        }
        // The key needs its own copy: put takes it by reference, and moving accepted into the
        // value would empty accepted.address before it is used. The pointer contact is no longer
        // valid here if the old address was erased.
        const QString movedTo = accepted.address;
        state.contacts.put(movedTo, std::move(accepted));
        return true;
    });
    co_await std::move(change);
}

QCoro::Task<> ContactBook::rejectPendingKey(QString address)
{
    QCoro::Task<bool> change = _change([&address](State& state) {
        const Contact* contact = state.contacts.find(address);
        if (!contact || !contact->pendingKey)
            return false;
        state.contacts.put(address, contact->rejectingPendingKey());
        return true;
    });
    co_await std::move(change);
}

// Besides being the stored form, this is what _change compares to see whether anything visible
// differs, so equal states must give the same order.
Json ContactBook::_snapshotOf(const State& state)
{
    Json records = Json::array();
    for (const Contact* contact : byLowerName(state.contacts.items))
        records.push_back(contact->toJson());
    Json tombstones = Json::object();
    for (const auto& [address, removedAt] : state.tombstones.items)
        tombstones[address.toStdString()] = removedAt.toIso();
    Json out = Json::object();
    out["contacts"] = std::move(records);
    out["tombstones"] = std::move(tombstones);
    return out;
}

Json ContactBook::snapshot() const
{
    return _snapshotOf(_state);
}

// Joins another copy of the book into this one, the later time winning for each address. Returns
// whether the file was rewritten.
QCoro::Task<bool> ContactBook::merge(Json object)
{
    // Read every incoming record before touching the book, so that a damaged snapshot
    // leaves the book exactly as it was.
    std::vector<Contact> incoming;
    if (const auto it = object.find("contacts"); object.is_object() && it != object.end() && it->is_array()) {
        incoming.reserve(it->size());
        for (const Json& record : *it) {
            // Entries that are not objects are skipped, but an object that fromJson cannot read
            // throws and ends the whole merge.
            if (record.is_object())
                incoming.push_back(Contact::fromJson(record));
        }
    }
    QCoro::Task<bool> change = _change([&](State& state) {
        bool changed = false;
        if (const auto it = object.find("tombstones"); object.is_object() && it != object.end() && it->is_object()) {
            for (const auto& [key, value] : it->items()) {
                const auto removedAt = tombstoneTime(value);
                if (!removedAt)
                    continue;
                const QString address = QString::fromStdString(key);
                const LocalDateTime* local = state.tombstones.find(address);
                if (!local || *local < *removedAt) {
                    state.tombstones.put(address, *removedAt);
                    changed = true;
                }
            }
        }
        for (const Contact& contact : incoming) {
            const Contact* local = state.contacts.find(contact.address);
            // On equal times the local record stays, so merging the same snapshot again does not
            // replace it.
            if (!local || local->updatedAt < contact.updatedAt) {
                state.contacts.put(contact.address, contact);
                changed = true;
            }
        }
        // Runs last, when both sides' tombstones and records are in. A tie goes to the removal:
        // with a tombstone at 10:00, a contact updated at 10:00 goes and one updated at 10:01
        // stays. The loop walks tombstones and erases from contacts, so its iteration is not
        // disturbed.
        for (const auto& [address, removedAt] : state.tombstones.items) {
            const Contact* contact = state.contacts.find(address);
            if (contact && removedAt >= contact->updatedAt) {
                state.contacts.erase(address);
                changed = true;
            }
        }
        return changed;
    });
    const bool changed = co_await std::move(change);
    co_return changed;
}

} // namespace tarvelo
