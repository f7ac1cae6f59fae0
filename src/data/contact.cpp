/*
 * Converts contacts to and from JSON, reads the contacts file in either layout and builds changed
 * copies of a record. The helpers throw FormatError for a bad member, Contact::fromJson lets it
 * pass, and readContactsFile catches it for each record, so one bad record sets damaged while the
 * rest are still read. contactNameIn takes a shorter path that looks at the address and name
 * alone, so a record that fromJson refuses can still supply a name.
 */
#include "data/contact.h"

#include "core/codec.h"
#include "core/errors.h"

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

// A missing member, a value that is not text and text that is no time all end in the same
// FormatError.
LocalDateTime requiredTime(const Json& object, const char* key)
{
    const auto time = LocalDateTime::fromIso(utf8(requiredText(object, key)));
    if (!time)
        throw FormatError(damagedRecord);
    return *time;
}

} // namespace

std::optional<LocalDateTime> tombstoneTime(const Json& value)
{
    // Text is taken as it is, because dump would put quotes around it and fromIso would refuse
    // them. Other values go through dump: null becomes the text null, which is no time and gives
    // nullopt.
    return LocalDateTime::fromIso(value.is_string() ? value.get<std::string>() : value.dump());
}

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
    // The fingerprint is taken over the decoded key bytes, not over the b64 text.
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
        // Unlike updatedAt below, a verifiedAt that is present but unreadable rejects the whole
        // record instead of loading the contact as unverified.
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
    // Absence, null and text that is no time fall back; a value of another type, such as a number,
    // has already thrown in optionalText.
    const auto parsed = updatedAt ? LocalDateTime::fromIso(utf8(*updatedAt)) : std::nullopt;
    contact.updatedAt = parsed.value_or(contact.addedAt);
    return contact;
}

Contact Contact::copyWith(std::optional<QString> newName, std::optional<LocalDateTime> newVerifiedAt,
                          std::optional<QString> newVerifiedVia) const
{
    // An argument of nullopt keeps the old field, so this method cannot clear verifiedAt or
    // verifiedVia. The change time moves even when no argument is given.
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
    // Built from an empty record, not from a copy, so the verification, the pending key and the
    // rejected key do not carry over: a check made against the old key proves nothing about the
    // new one.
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
    // Read before the reset below drops it. One rejected address is remembered, so a new rejection
    // replaces the earlier one; with nothing pending, the earlier one stays.
    if (pendingKey)
        rejected.rejectedKey = pendingKey->address;
    rejected.pendingKey.reset();
    rejected.updatedAt = LocalDateTime::now();
    return rejected;
}

namespace {

// The records of either layout, or null when the content has neither.
const Json* recordsOf(const Json& value)
{
    if (value.is_array())
        return &value; // the older layout: records only, no tombstones
    if (value.is_object()) {
        const auto it = value.find("contacts");
        if (it != value.end() && it->is_array())
            return &*it;
    }
    return nullptr;
}

} // namespace

ContactsFile readContactsFile(const QByteArray& content)
{
    ContactsFile file;
    // Content that does not parse gives a discarded value, neither array nor object, so recordsOf
    // returns null and the file is marked damaged.
    const Json value = Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    const Json* records = recordsOf(value);
    if (!records) {
        // An object without records is a book with none; anything else is damage.
        const auto it = value.is_object() ? value.find("contacts") : value.end();
        // An empty object or a null "contacts" member is an empty book; a "contacts" member
        // holding 5, or a bare 5, is damage. For anything but an object the first test settles it,
        // so the iterator is compared only when it came from find.
        file.damaged = !value.is_object() || (it != value.end() && !it->is_null());
    } else {
        for (const Json& record : *records) {
            try {
                file.contacts.append(Contact::fromJson(record));
            } catch (const FormatError&) {
                // The record is left out and the loop goes on. A caller that writes the list back
                // would lose the record, which is what damaged warns of.
                file.damaged = true;
            }
        }
    }
    // Done apart from the records, so tombstones are still read when "contacts" is missing or of
    // the wrong type. The older array layout has none and skips this.
    if (value.is_object()) {
        const auto it = value.find("tombstones");
        if (it != value.end() && it->is_object()) {
            for (const auto& [address, time] : it->items()) {
                if (const auto removedAt = tombstoneTime(time))
                    file.tombstones.append({QString::fromStdString(address), *removedAt});
                else
                    file.damaged = true;
            }
        } else if (it != value.end() && !it->is_null()) {
            // A "tombstones" member that is neither an object nor null is damage; absent or null
            // means there are none.
            file.damaged = true;
        }
    }
    return file;
}

std::optional<QString> contactNameIn(const QByteArray& content, const QString& address)
{
    const Json value = Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    const Json* list = recordsOf(value);
    if (!list)
        return std::nullopt;
    // Compared as the exact stored text, without decoding: two spellings of one key would not
    // match.
    const std::string wanted = utf8(address);
    for (const Json& record : *list) {
        if (!record.is_object())
            continue;
        const auto at = record.find("address");
        if (at == record.end() || !at->is_string() || at->get<std::string>() != wanted)
            continue;
        const auto nameIt = record.find("name");
        // The first record with the address decides: when its name is missing or blank, the answer
        // is nullopt even if a later duplicate has one.
        if (nameIt == record.end() || !nameIt->is_string())
            return std::nullopt;
        const QString name = textOf(*nameIt).trimmed();
        return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    }
    return std::nullopt;
}

} // namespace tarvelo
