#include "data/settings.h"

#include "data/durable_file.h"
#include "data/store_lock.h"

namespace tarvelo {

AppSettings::AppSettings(QString path) : _path(std::move(path)) {}

std::unique_ptr<AppSettings> AppSettings::open(const QString& directory)
{
    std::unique_ptr<AppSettings> settings(new AppSettings(directory + QStringLiteral("/settings.json")));
    try {
        if (const auto content = readWholeFile(settings->_path)) {
            const SettingsFile file = readSettingsFile(*content);
            if (file.damaged)
                settings->_damagedAtOpen = *content;
            settings->_values = file.values;
        }
    } catch (const StorageError&) {
        // An unreadable file gives the defaults; no change writes over it (see _change).
    }
    return settings;
}

std::optional<QString> AppSettings::keptDamagedCopy()
{
    if (_damagedAtOpen) {
        try {
            _keepAside(*_damagedAtOpen);
        } catch (const StorageError&) {
            // Not kept: nothing to tell of; the file itself stays as it is until a change
            // (which keeps it first, or fails).
        }
    }
    return _keptDamagedCopy;
}

void AppSettings::_keepAside(const QByteArray& damaged)
{
    const std::optional<QString> copy = keepDamagedCopy(_path, damaged);
    if (damaged == _damagedAtOpen)
        _damagedAtOpen.reset();
    if (copy && !_keptDamagedCopy)
        _keptDamagedCopy = copy;
}

void AppSettings::update(const QString& displayName, const std::optional<QString>& serverOrigin)
{
    _change([&](SettingsValues& values) {
        values.displayName = displayName;
        if (serverOrigin)
            values.serverOrigin = *serverOrigin;
    });
}

void AppSettings::setPhone(const std::optional<QString>& phone, const std::optional<QString>& via)
{
    if (phone == _values.phone && via == _values.phoneVia)
        return;
    _change([&](SettingsValues& values) {
        values.phone = phone;
        values.phoneVia = phone ? via : std::nullopt;
    });
}

void AppSettings::setKeepInTray(bool on)
{
    if (on == _values.keepInTray)
        return;
    _change([on](SettingsValues& values) { values.keepInTray = on; });
}

void AppSettings::setDevice(DeviceKind kind, const std::optional<ChosenDevice>& device)
{
    if (device == _values.device(kind))
        return;
    _change([&](SettingsValues& values) { values.device(kind) = device; });
}

void AppSettings::_change(const std::function<void(SettingsValues&)>& change)
{
    // A listener may change the settings again while this change holds the lock: that change
    // works on the values in memory, which are the file's, and writes under the same lock.
    std::unique_ptr<StoreLock> lock;
    std::exception_ptr failure;
    SettingsValues values = _values;
    if (!_holdingLock) {
        try {
            lock = StoreLock::acquireBlocking(_path);
            if (const auto content = readWholeFile(_path)) {
                const SettingsFile file = readSettingsFile(*content);
                if (file.damaged)
                    _keepAside(*content);
                values = file.values;
            }
        } catch (const StorageError&) {
            // Like a failed write: the change is in effect here, and the caller hears of it.
            failure = std::current_exception();
        }
    }
    change(values);
    _values = values;
    const bool outermost = !_holdingLock;
    _holdingLock = lock != nullptr || _holdingLock;
    emit changed();
    if (outermost)
        _holdingLock = false;
    if (failure)
        std::rethrow_exception(failure);
    // The write is synchronous on the one event loop, so writes happen in call order and the
    // file always ends with the values of the last change.
    writeFileDurably(_path, writeSettingsFile(_values));
}

} // namespace tarvelo
