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
    if (!it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

} // namespace

SettingsFile readSettingsFile(const QByteArray& content)
{
    SettingsFile file;
    file.damaged = true;
    const Json object = Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    if (!object.is_object())
        return file;
    std::optional<QString> displayName, serverOrigin, phone, phoneVia;
    if (!readText(object, "displayName", displayName) || !readText(object, "serverOrigin", serverOrigin)
        || !readText(object, "phone", phone) || !readText(object, "phoneVia", phoneVia))
        return file;
    bool contactsAllowed = false, keepInTray = true;
    if (!readFlag(object, "contactsAllowed", contactsAllowed) || !readFlag(object, "keepInTray", keepInTray))
        return file;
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
    return QByteArray::fromStdString(object.dump());
}

} // namespace tarvelo
