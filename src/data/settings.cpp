#include "data/settings.h"

#include "core/json.h"
#include "data/durable_file.h"

#include <QFile>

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

AppSettings::AppSettings(QString path) : _path(std::move(path)) {}

std::unique_ptr<AppSettings> AppSettings::open(const QString& directory)
{
    std::unique_ptr<AppSettings> settings(new AppSettings(directory + QStringLiteral("/settings.json")));
    QFile file(settings->_path);
    if (!file.open(QIODevice::ReadOnly))
        return settings;
    const QByteArray content = file.readAll();
    const Json object = Json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
    if (!object.is_object())
        return settings;

    std::optional<QString> displayName, serverOrigin, phone, phoneVia;
    bool contactsAllowed = false;
    if (!readText(object, "displayName", displayName) || !readText(object, "serverOrigin", serverOrigin)
        || !readText(object, "phone", phone) || !readText(object, "phoneVia", phoneVia))
        return settings;
    if (const auto it = object.find("contactsAllowed"); it != object.end()) {
        if (!it->is_boolean())
            return settings;
        contactsAllowed = it->get<bool>();
    }

    settings->_displayName = displayName.value_or(QString());
    if (serverOrigin)
        settings->_serverOrigin = *serverOrigin;
    settings->_phone = phone;
    settings->_phoneVia = phoneVia;
    settings->_contactsAllowed = contactsAllowed;
    return settings;
}

void AppSettings::update(const QString& displayName, const std::optional<QString>& serverOrigin)
{
    _displayName = displayName;
    if (serverOrigin)
        _serverOrigin = *serverOrigin;
    _flush();
}

void AppSettings::setPhone(const std::optional<QString>& phone, const std::optional<QString>& via)
{
    if (phone == _phone && via == _phoneVia)
        return;
    _phone = phone;
    _phoneVia = phone ? via : std::nullopt;
    _flush();
}

QByteArray AppSettings::_serialise() const
{
    Json object = Json::object();
    object["displayName"] = _displayName.toStdString();
    object["serverOrigin"] = _serverOrigin.toStdString();
    if (_phone)
        object["phone"] = _phone->toStdString();
    if (_phoneVia)
        object["phoneVia"] = _phoneVia->toStdString();
    object["contactsAllowed"] = _contactsAllowed;
    return QByteArray::fromStdString(object.dump());
}

void AppSettings::_flush()
{
    emit changed();
    // The write is synchronous on the one event loop, so writes happen in call order and the
    // file always ends with the values of the last change.
    writeFileDurably(_path, _serialise());
}

} // namespace tarvelo
