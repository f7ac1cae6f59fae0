#include "data/contacts.h"

#include "core/codec.h"
#include "core/errors.h"
#include "data/durable_file.h"

#include <QFile>

#include <algorithm>

namespace tarvelo {

namespace {

const std::string damagedRecord = "Запись контакта повреждена";

QString textOf(const Json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// A required text member; throws for a missing or non-text one.
QString requiredText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw FormatError(damagedRecord);
    return textOf(*it);
}

// An optional text member: absent or null gives nullopt, any other non-text value throws.
std::optional<QString> optionalText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw FormatError(damagedRecord);
    return textOf(*it);
}

LocalDateTime requiredTime(const Json& object, const char* key)
{
    const auto time = LocalDateTime::fromIso(utf8(requiredText(object, key)));
    if (!time)
        throw FormatError(damagedRecord);
    return *time;
}

// A tombstone's value as a time: the value turned into text, then parsed.
std::optional<LocalDateTime> tombstoneTime(const Json& value)
{
    return LocalDateTime::fromIso(value.is_string() ? value.get<std::string>() : value.dump());
}

QString lowerName(const Contact& contact)
{
    return contact.name.toLower();
}

} // namespace

// ---- PendingKeyChange, Contact ----

QString PendingKeyChange::fingerprint() const
{
    return Contact::fingerprintOf(address);
}

PeerKeys Contact::keys() const
{
    return PeerKeys{unb64(utf8(address)), unb64(utf8(boxAddress))};
}

QString Contact::fingerprintOf(const QString& address)
{
    return QString::fromStdString(keyFingerprint(unb64(utf8(address))));
}

Json Contact::toJson() const
{
    Json out = Json::object();
    out["address"] = utf8(address);
    out["boxAddress"] = utf8(boxAddress);
    out["name"] = utf8(name);
    if (phone)
        out["phone"] = utf8(*phone);
    out["addedAt"] = addedAt.toIso();
    if (verifiedAt)
        out["verifiedAt"] = verifiedAt->toIso();
    if (verifiedVia)
        out["verifiedVia"] = utf8(*verifiedVia);
    if (pendingKey) {
        Json pending = Json::object();
        pending["address"] = utf8(pendingKey->address);
        pending["boxAddress"] = utf8(pendingKey->boxAddress);
        pending["seenAt"] = pendingKey->seenAt.toIso();
        out["pendingKey"] = std::move(pending);
    }
    if (rejectedKey)
        out["rejectedKey"] = utf8(*rejectedKey);
    out["updatedAt"] = updatedAt.toIso();
    return out;
}

Contact Contact::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(damagedRecord);
    Contact contact;
    contact.address = requiredText(object, "address");
    contact.boxAddress = requiredText(object, "boxAddress");
    contact.addedAt = requiredTime(object, "addedAt");
    contact.name = optionalText(object, "name").value_or(QString());
    contact.phone = optionalText(object, "phone");
    contact.verifiedVia = optionalText(object, "verifiedVia");
    contact.rejectedKey = optionalText(object, "rejectedKey");
    if (const auto verifiedAt = optionalText(object, "verifiedAt")) {
        contact.verifiedAt = LocalDateTime::fromIso(utf8(*verifiedAt));
        if (!contact.verifiedAt)
            throw FormatError(damagedRecord);
    }
    if (const auto it = object.find("pendingKey"); it != object.end() && !it->is_null()) {
        if (!it->is_object())
            throw FormatError(damagedRecord);
        contact.pendingKey = PendingKeyChange{requiredText(*it, "address"), requiredText(*it, "boxAddress"),
                                              requiredTime(*it, "seenAt")};
    }
    // A missing or unreadable change time falls back to the creation time.
    const auto updatedAt = optionalText(object, "updatedAt");
    const auto parsed = updatedAt ? LocalDateTime::fromIso(utf8(*updatedAt)) : std::nullopt;
    contact.updatedAt = parsed.value_or(contact.addedAt);
    return contact;
}

Contact Contact::copyWith(std::optional<QString> newName, std::optional<LocalDateTime> newVerifiedAt,
                          std::optional<QString> newVerifiedVia) const
{
    Contact copy = *this;
    if (newName)
        copy.name = std::move(*newName);
    if (newVerifiedAt)
        copy.verifiedAt = newVerifiedAt;
    if (newVerifiedVia)
        copy.verifiedVia = std::move(newVerifiedVia);
    copy.updatedAt = LocalDateTime::now();
    return copy;
}

Contact Contact::acceptingPendingKey() const
{
    if (!pendingKey)
        return *this;
    Contact accepted;
    accepted.address = pendingKey->address;
    accepted.boxAddress = pendingKey->boxAddress;
    accepted.name = name;
    accepted.phone = phone;
    accepted.addedAt = addedAt;
    accepted.updatedAt = LocalDateTime::now();
    return accepted;
}

Contact Contact::rejectingPendingKey() const
{
    Contact rejected = *this;
    if (pendingKey)
        rejected.rejectedKey = pendingKey->address;
    rejected.pendingKey.reset();
    rejected.updatedAt = LocalDateTime::now();
    return rejected;
}

QCoro::Task<std::optional<QString>> Contact::nameOnDisk(QString directory, QString address)
{
    QFile file(directory + QStringLiteral("/") + QString::fromLatin1(ContactBook::fileName));
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    const QByteArray content = file.readAll();
    const Json value = Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    const Json* list = nullptr;
    if (value.is_array()) {
        list = &value;
    } else if (value.is_object()) {
        const auto it = value.find("contacts");
        if (it != value.end() && it->is_array())
            list = &*it;
    }
    if (!list)
        co_return std::nullopt;
    const std::string wanted = utf8(address);
    for (const Json& record : *list) {
        if (!record.is_object())
            continue;
        const auto at = record.find("address");
        if (at == record.end() || !at->is_string() || at->get<std::string>() != wanted)
            continue;
        const auto nameIt = record.find("name");
        if (nameIt == record.end() || !nameIt->is_string())
            co_return std::nullopt;
        const QString name = textOf(*nameIt).trimmed();
        co_return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    }
    co_return std::nullopt;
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
            index.remove(it->first);
            it = items.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- ContactBook ----

ContactBook::ContactBook(QString path) : _path(std::move(path)) {}

QCoro::Task<std::unique_ptr<ContactBook>> ContactBook::open(QString directory)
{
    std::unique_ptr<ContactBook> book(
        new ContactBook(directory + QStringLiteral("/") + QString::fromLatin1(fileName)));
    QFile file(book->_path);
    if (!file.exists())
        co_return book;
    try {
        if (!file.open(QIODevice::ReadOnly))
            throw FormatError(damagedRecord);
        const QByteArray content = file.readAll();
        const Json value = Json::parse(content.begin(), content.end());
        const Json* records = nullptr;
        if (value.is_array()) {
            records = &value; // the older layout: records only, no tombstones
        } else if (value.is_object()) {
            const auto it = value.find("contacts");
            if (it != value.end() && !it->is_null()) {
                if (!it->is_array())
                    throw FormatError(damagedRecord);
                records = &*it;
            }
        } else {
            throw FormatError(damagedRecord);
        }
        if (records) {
            for (const Json& record : *records) {
                if (record.is_object())
                    book->_put(Contact::fromJson(record));
            }
        }
        if (value.is_object()) {
            const auto it = value.find("tombstones");
            if (it != value.end() && it->is_object()) {
                for (const auto& [address, time] : it->items()) {
                    if (const auto removedAt = tombstoneTime(time))
                        book->_tombstones.put(QString::fromStdString(address), *removedAt);
                }
            }
        }
    } catch (const std::exception&) {
        // Whatever the damage, the application starts with an empty book; the damaged file is
        // kept aside at the first write so that nothing is silently lost.
        std::unique_ptr<ContactBook> empty(new ContactBook(book->_path));
        empty->_damagedOnDisk = true;
        co_return empty;
    }
    co_return book;
}

QList<Contact> ContactBook::all() const
{
    std::vector<std::pair<QString, const Contact*>> keyed;
    keyed.reserve(_contacts.items.size());
    for (const auto& [address, contact] : _contacts.items)
        keyed.emplace_back(lowerName(contact), &contact);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<Contact> out;
    out.reserve(qsizetype(keyed.size()));
    for (const auto& [key, contact] : keyed)
        out.append(*contact);
    return out;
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

std::optional<Contact> ContactBook::byAddress(const QString& address) const
{
    const Contact* contact = _contacts.find(address);
    return contact ? std::optional<Contact>(*contact) : std::nullopt;
}

QList<std::pair<QString, LocalDateTime>> ContactBook::tombstones() const
{
    return QList<std::pair<QString, LocalDateTime>>(_tombstones.items.begin(), _tombstones.items.end());
}

QCoro::Task<> ContactBook::upsert(Contact contact)
{
    _put(std::move(contact));
    _notifyAndFlush();
    co_return;
}

QCoro::Task<> ContactBook::remove(QString address)
{
    _contacts.erase(address);
    _tombstones.put(address, LocalDateTime::now());
    _notifyAndFlush();
    co_return;
}

QCoro::Task<> ContactBook::markVerified(QString address, QString via)
{
    const Contact* contact = _contacts.find(address);
    if (!contact)
        co_return;
    if (contact->verifiedVia == QStringLiteral("qr") && via != QStringLiteral("qr"))
        co_return; // a QR check is never replaced by a weaker one
    co_await upsert(contact->copyWith(std::nullopt, LocalDateTime::now(), via));
}

QCoro::Task<> ContactBook::acceptPendingKey(QString address)
{
    const Contact* contact = _contacts.find(address);
    if (!contact || !contact->pendingKey)
        co_return;
    Contact accepted = contact->acceptingPendingKey();
    if (accepted.address != address) {
        // The old address is gone for good: its tombstone keeps a copy of the old record
        // (the vault's, another device's) from bringing it back beside the moved contact.
        _contacts.erase(address);
        _tombstones.put(address, accepted.updatedAt);
    }
    _put(std::move(accepted));
    _notifyAndFlush();
}

QCoro::Task<> ContactBook::rejectPendingKey(QString address)
{
    const Contact* contact = _contacts.find(address);
    if (!contact || !contact->pendingKey)
        co_return;
    co_await upsert(contact->rejectingPendingKey());
}

Json ContactBook::snapshot() const
{
    Json records = Json::array();
    for (const Contact& contact : all())
        records.push_back(contact.toJson());
    Json tombstones = Json::object();
    for (const auto& [address, removedAt] : _tombstones.items)
        tombstones[utf8(address)] = removedAt.toIso();
    Json out = Json::object();
    out["contacts"] = std::move(records);
    out["tombstones"] = std::move(tombstones);
    return out;
}

QCoro::Task<bool> ContactBook::merge(Json object)
{
    // Read every incoming record before touching the book, so that a damaged snapshot
    // leaves the book exactly as it was.
    std::vector<Contact> incoming;
    if (const auto it = object.find("contacts"); object.is_object() && it != object.end() && it->is_array()) {
        incoming.reserve(it->size());
        for (const Json& record : *it) {
            if (record.is_object())
                incoming.push_back(Contact::fromJson(record));
        }
    }

    bool changed = false;
    if (const auto it = object.find("tombstones"); object.is_object() && it != object.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
            const auto removedAt = tombstoneTime(value);
            if (!removedAt)
                continue;
            const QString address = QString::fromStdString(key);
            const LocalDateTime* local = _tombstones.find(address);
            if (!local || *local < *removedAt) {
                _tombstones.put(address, *removedAt);
                changed = true;
            }
        }
    }
    for (Contact& contact : incoming) {
        const Contact* local = _contacts.find(contact.address);
        if (!local || local->updatedAt < contact.updatedAt) {
            _put(std::move(contact));
            changed = true;
        }
    }
    for (const auto& [address, removedAt] : _tombstones.items) {
        const Contact* contact = _contacts.find(address);
        if (contact && removedAt >= contact->updatedAt) {
            _contacts.erase(address);
            changed = true;
        }
    }
    const LocalDateTime horizon = LocalDateTime::now() - tombstoneLifetime;
    _tombstones.eraseIf([&](const QString&, const LocalDateTime& removedAt) { return removedAt < horizon; });

    if (changed)
        _notifyAndFlush();
    co_return changed;
}

void ContactBook::_put(Contact contact)
{
    const QString address = contact.address;
    _contacts.put(address, std::move(contact));
}

void ContactBook::_notifyAndFlush()
{
    emit changed();
    _flush();
}

void ContactBook::_flush()
{
    // One snapshot, encoded at once. The write is synchronous on the event loop, so writes
    // never overlap and the file always ends with the latest snapshot.
    const QByteArray content = QByteArray::fromStdString(snapshot().dump());
    if (_damagedOnDisk) {
        const QString aside = _path + QStringLiteral(".damaged");
        QFile::remove(aside);
        if (!QFile::rename(_path, aside) && QFile::exists(_path))
            throw StorageError("cannot keep the damaged contacts file aside: " + utf8(_path));
        _damagedOnDisk = false;
    }
    writeFileDurably(_path, content);
}

} // namespace tarvelo
