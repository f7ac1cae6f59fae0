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
    bool contactsAllowed = false;
    if (const auto it = object.find("contactsAllowed"); it != object.end()) {
        if (!it->is_boolean())
            return file;
        contactsAllowed = it->get<bool>();
    }
    file.damaged = false;
    file.values.displayName = displayName.value_or(QString());
    if (serverOrigin)
        file.values.serverOrigin = *serverOrigin;
    file.values.phone = phone;
    file.values.phoneVia = phoneVia;
    file.values.contactsAllowed = contactsAllowed;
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
    return QByteArray::fromStdString(object.dump());
}

} // namespace tarvelo
