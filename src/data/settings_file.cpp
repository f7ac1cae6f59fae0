/*
 * Converts between the JSON text of the settings and SettingsValues. Reading is all or nothing:
 * helpers check one member each, and the first bad one ends the parse with default values and the
 * damaged flag. Writing builds a new object from the values alone, so members unknown to the
 * reader are ignored on reading and gone after the next write.
 */
#include "data/settings_file.h"

#include "core/json.h"

namespace tarvelo {

namespace {

// A string member, or absent for a missing or null member; false when the member has another type.
bool readText(const Json& object, const char* key, std::optional<QString>& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

// A boolean member, left as it is when missing; false when the member has another type.
bool readFlag(const Json& object, const char* key, bool& out)
{
    const auto it = object.find(key);
    if (it == object.end())
        return true;
    // Unlike a text member, a null flag is refused, since null is not a boolean.
    if (!it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

// A device member: {"id": text, "name": text}; absent for a missing or null member, false for
// anything else (an id that is not text, or no id).
bool readDevice(const Json& object, const char* key, std::optional<ChosenDevice>& out)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_object())
        return false;
    std::optional<QString> id, name;
    // {"id":"m1"} gives a device with an empty name, while {"id":""} or a numeric name marks the
    // file as damaged.
    if (!readText(*it, "id", id) || !readText(*it, "name", name) || !id || id->isEmpty())
        return false;
    out = ChosenDevice{*id, name.value_or(QString())};
    return true;
}

// Reader and writer both walk this table, so a new kind needs an entry here as well as a case in
// device().
constexpr std::pair<DeviceKind, const char*> deviceKeys[] = {
    {DeviceKind::microphone, "microphone"}, {DeviceKind::speaker, "speaker"}, {DeviceKind::camera, "camera"}};

} // namespace

std::optional<ChosenDevice>& SettingsValues::device(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::microphone: return microphone;
    case DeviceKind::speaker: return speaker;
    case DeviceKind::camera: break;
    }
    // The camera is returned after the switch, so that every path returns a reference.
    return camera;
}

const std::optional<ChosenDevice>& SettingsValues::device(DeviceKind kind) const
{
    // The cast changes nothing: the other overload only picks a member, and the result is const
    // again.
    return const_cast<SettingsValues*>(this)->device(kind);
}

SettingsFile readSettingsFile(const QByteArray& content)
{
    SettingsFile file;
    // Assumed damaged until every member has been read, so that each early return reports it.
    file.damaged = true;
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object and so fails the next test.
    const Json object = Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    if (!object.is_object())
        return file;
    std::optional<QString> displayName, serverOrigin, phone, phoneVia;
    if (!readText(object, "displayName", displayName) || !readText(object, "serverOrigin", serverOrigin)
        || !readText(object, "phone", phone) || !readText(object, "phoneVia", phoneVia))
        return file;
    // These start values are what a missing member means, and must agree with the defaults in
    // SettingsValues.
    bool contactsAllowed = false, keepInTray = true;
    if (!readFlag(object, "contactsAllowed", contactsAllowed) || !readFlag(object, "keepInTray", keepInTray))
        return file;
    // Devices are read straight into file.values. A good microphone may already be there when the
    // camera proves bad, so the failure returns fresh defaults instead of `file`.
    for (const auto& [kind, key] : deviceKeys)
        if (!readDevice(object, key, file.values.device(kind)))
            return SettingsFile{SettingsValues(), true};
    file.damaged = false;
    file.values.displayName = displayName.value_or(QString());
    if (serverOrigin)
        file.values.serverOrigin = *serverOrigin;
    file.values.phone = phone;
    file.values.phoneVia = phoneVia;
    file.values.contactsAllowed = contactsAllowed;
    file.values.keepInTray = keepInTray;
    return file;
}

QByteArray writeSettingsFile(const SettingsValues& values)
{
    Json object = Json::object();
    object["displayName"] = values.displayName.toStdString();
    object["serverOrigin"] = values.serverOrigin.toStdString();
    if (values.phone)
        object["phone"] = values.phone->toStdString();
    if (values.phoneVia)
        object["phoneVia"] = values.phoneVia->toStdString();
    object["contactsAllowed"] = values.contactsAllowed;
    if (!values.keepInTray)
        object["keepInTray"] = false;
    for (const auto& [kind, key] : deviceKeys) {
        if (const auto& device = values.device(kind))
            object[key] = Json{{"id", device->id.toStdString()}, {"name", device->name.toStdString()}};
    }
    return QByteArray::fromStdString(object.dump());
}

} // namespace tarvelo
