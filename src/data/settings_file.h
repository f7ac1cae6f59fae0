#pragma once

// The settings file format, apart from the store so that the parser can be built on its own
// (fuzzing).
#include <QByteArray>
#include <QString>

#include <optional>

namespace tarvelo {

// The server this build talks to unless the user sets another one.
inline constexpr auto defaultServerOrigin = "localhost:8443";

// The three media devices a user may choose.
enum class DeviceKind { microphone, speaker, camera };

// A device the user chose: its id (what the media layer finds it by again) and the name it had,
// to name it while it is not plugged in.
struct ChosenDevice {
    QString id;
    QString name;

    bool operator==(const ChosenDevice&) const = default;
};

// What "settings.json" holds:
// {"displayName":…,"serverOrigin":…,"phone":…,"phoneVia":…,"contactsAllowed":…,"keepInTray":…,
//  "microphone":{"id":…,"name":…},"speaker":{…},"camera":{…}}.
// "keepInTray" is written only when it is off, so a file that never changed it reads as before.
// A device member is there only while one is chosen: a missing one is the system's default.
struct SettingsValues {
    QString displayName;
    QString serverOrigin = QString::fromLatin1(defaultServerOrigin);
    std::optional<QString> phone;
    std::optional<QString> phoneVia;
    bool contactsAllowed = false;
    // Closing the window leaves the application running in the system tray, where there is one.
    bool keepInTray = true;
    std::optional<ChosenDevice> microphone;
    std::optional<ChosenDevice> speaker;
    std::optional<ChosenDevice> camera;

    std::optional<ChosenDevice>& device(DeviceKind kind);
    const std::optional<ChosenDevice>& device(DeviceKind kind) const;

    bool operator==(const SettingsValues&) const = default;
};

// damaged is true when the content is not a JSON object or a member has the wrong type; the
// values are then all defaults (one bad member makes every value suspect).
struct SettingsFile {
    SettingsValues values;
    bool damaged = false;
};
SettingsFile readSettingsFile(const QByteArray& content);
QByteArray writeSettingsFile(const SettingsValues& values);

} // namespace tarvelo
