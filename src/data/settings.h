#pragma once

#include "data/settings_file.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarvelo {

// The few user settings that are not secret, kept in "settings.json" (see SettingsValues).
// The application and tarvelo-cli may change one profile's settings at the same time: every
// change takes "settings.json.lock" (StoreLock), reads the file afresh, applies itself to what
// the file holds, notifies, then rewrites the whole file durably before the lock is released.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString serverOrigin READ serverOrigin NOTIFY changed)
    Q_PROPERTY(QString phone READ phoneText NOTIFY changed)
    Q_PROPERTY(QString phoneVia READ phoneViaText NOTIFY changed)

public:
    // Loads "settings.json" from the directory. Never fails because of the file's content:
    // a missing, unreadable or malformed file gives the defaults (and is not written). A
    // malformed file's content is kept beside it (see keepDamagedCopy) before the first change
    // writes over it, or when keptDamagedCopy is asked, whichever comes first.
    static std::unique_ptr<AppSettings> open(const QString& directory);

    const QString& displayName() const { return _values.displayName; }
    const QString& serverOrigin() const { return _values.serverOrigin; }
    const std::optional<QString>& phone() const { return _values.phone; }
    const std::optional<QString>& phoneVia() const { return _values.phoneVia; }
    bool contactsAllowed() const { return _values.contactsAllowed; }
    bool keepInTray() const { return _values.keepInTray; }
    // The device chosen for the kind; nullopt: the system's default.
    const std::optional<ChosenDevice>& device(DeviceKind kind) const { return _values.device(kind); }
    QString filePath() const { return _path; }
    // The copy of a damaged file this open kept aside, to tell the user once; nullopt when the
    // file was whole or its copy had been kept before. Asking keeps the copy: a run that never
    // tells its user (tarvelo-cli whoami) never asks, so the copy and its notice are left to
    // the next run that does.
    std::optional<QString> keptDamagedCopy();

    // Sets the display name (as given) and, when given, the server origin. Throws StorageError
    // when the file cannot be written; the new values are in effect regardless.
    void update(const QString& displayName, const std::optional<QString>& serverOrigin = std::nullopt);
    // Records the bound phone and its channel, or clears both. A call that changes nothing
    // notifies nobody and writes nothing.
    void setPhone(const std::optional<QString>& phone, const std::optional<QString>& via = std::nullopt);
    // Whether closing the window leaves the application in the system tray. Throws StorageError
    // like `update`; a call that changes nothing writes nothing.
    void setKeepInTray(bool on);

    // Chooses the device of a kind (nullopt: the system's default). A call that changes nothing
    // notifies nobody and writes nothing; throws StorageError like `update`.
    void setDevice(DeviceKind kind, const std::optional<ChosenDevice>& device);

signals:
    void changed();

private:
    explicit AppSettings(QString path);
    QString phoneText() const { return _values.phone.value_or(QString()); }
    QString phoneViaText() const { return _values.phoneVia.value_or(QString()); }
    // Under the lock: the file's values, the change applied to them, the notice, the write.
    void _change(const std::function<void(SettingsValues&)>& change);
    // Keeps a damaged content aside; the first copy this object keeps is the one to tell of.
    // Throws StorageError.
    void _keepAside(const QByteArray& damaged);

    QString _path;
    SettingsValues _values;
    std::optional<QString> _keptDamagedCopy;
    // The damaged content read at open, until it is kept aside.
    std::optional<QByteArray> _damagedAtOpen;
    bool _holdingLock = false;
};

} // namespace tarvelo
