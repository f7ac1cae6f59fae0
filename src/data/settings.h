#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tarvelo {

// The server this build talks to unless the user sets another one.
inline constexpr auto defaultServerOrigin = "localhost:8443";

// The few user settings that are not secret, kept in "settings.json":
// {"displayName":…,"serverOrigin":…,"phone":…,"phoneVia":…,"contactsAllowed":…}.
// Every change notifies first, then rewrites the whole file durably.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString serverOrigin READ serverOrigin NOTIFY changed)
    Q_PROPERTY(QString phone READ phoneText NOTIFY changed)
    Q_PROPERTY(QString phoneVia READ phoneViaText NOTIFY changed)

public:
    // Loads "settings.json" from the directory. Never fails because of the file's content:
    // a missing, unreadable or malformed file gives the defaults (and is not written).
    static std::unique_ptr<AppSettings> open(const QString& directory);

    const QString& displayName() const { return _displayName; }
    const QString& serverOrigin() const { return _serverOrigin; }
    const std::optional<QString>& phone() const { return _phone; }
    const std::optional<QString>& phoneVia() const { return _phoneVia; }
    bool contactsAllowed() const { return _contactsAllowed; }
    QString filePath() const { return _path; }

    // Sets the display name (as given) and, when given, the server origin. Throws StorageError
    // when the file cannot be written; the new values are in effect regardless.
    void update(const QString& displayName, const std::optional<QString>& serverOrigin = std::nullopt);
    // Records the bound phone and its channel, or clears both. A call that changes nothing
    // notifies nobody and writes nothing.
    void setPhone(const std::optional<QString>& phone, const std::optional<QString>& via = std::nullopt);

signals:
    void changed();

private:
    explicit AppSettings(QString path);
    QString phoneText() const { return _phone.value_or(QString()); }
    QString phoneViaText() const { return _phoneVia.value_or(QString()); }
    QByteArray _serialise() const;
    void _flush();

    QString _path;
    QString _displayName;
    QString _serverOrigin = QString::fromLatin1(defaultServerOrigin);
    std::optional<QString> _phone;
    std::optional<QString> _phoneVia;
    bool _contactsAllowed = false;
};

} // namespace tarvelo
