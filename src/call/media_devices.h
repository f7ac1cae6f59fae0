#pragma once

#include "data/settings_file.h"

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

struct _GstDeviceMonitor;
struct _GstElement;

namespace tarvelo {

class AppSettings;
class BusRelay;
class DeviceCheck;

// One microphone, speaker or camera as GStreamer's device monitor sees it.
struct MediaDevice {
    // What finds it again after a restart or a re-plug: the element it opens and that
    // element's device name ("pulsesrc:alsa_input.usb-…", "v4l2src:/dev/video0").
    QString id;
    QString name;
    bool systemDefault = false;

    bool operator==(const MediaDevice&) const = default;
};

// The devices a call opens, by id; an empty id is the system's default.
struct DeviceChoice {
    QString microphone;
    QString speaker;
    QString camera;

    QString& of(DeviceKind kind);
    const QString& of(DeviceKind kind) const;
};

// The devices of one kind now plugged in (one probe of the system, no watching).
QList<MediaDevice> probeDevices(DeviceKind kind);
// An element that opens the device with this id (a source, or the sink of a speaker), floating;
// nullptr when no such device is plugged in now.
_GstElement* openDevice(DeviceKind kind, const QString& id);
// The device with this id, or the system's default when the id is empty or no such device is
// plugged in (then `missing` is called first, when given). Floating; std::runtime_error when
// GStreamer lacks the default's element.
_GstElement* openDeviceOrDefault(DeviceKind kind, const QString& id, const std::function<void()>& missing = {});
// Whether a device whose element opens it by this name (the sound server's name of a
// microphone or speaker) is plugged in now.
bool devicePluggedIn(DeviceKind kind, const QString& deviceName);

// What the user is told about a call's devices: a chosen one (named, when known) that is not
// plugged in, one that stopped working and is opened again, one that went away during the call.
QString deviceMissingText(DeviceKind kind, const QString& name = {});
QString deviceFailedText(DeviceKind kind);
QString deviceMovedText(DeviceKind kind, const QString& name = {});

// The rows of one device list in the settings: first the system's default (with the name of
// the device it is now, where the system says), then each device plugged in, by the name the
// system gives it.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)

public:
    enum Role { nameRole = Qt::UserRole + 1, deviceIdRole };

    explicit DeviceListModel(DeviceKind kind, QObject* parent = nullptr);

    DeviceKind kind() const { return _kind; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return rowCount(); }
    // The row of what is in use: 0 for the system's default (also while the chosen device is
    // not plugged in).
    int currentIndex() const { return _current; }
    const QList<MediaDevice>& devices() const { return _devices; }
    // The device of a row; nullopt for row 0 and rows out of range.
    std::optional<MediaDevice> deviceAt(int row) const;

    void show(const QList<MediaDevice>& devices, int current);

signals:
    void changed();

private:
    DeviceKind _kind;
    QList<MediaDevice> _devices;
    int _current = 0;
};

// The microphones, speakers and cameras of this machine, kept up to date while devices come and
// go, and the user's choice among them, kept in the profile's settings. A chosen device that is
// not plugged in leaves its choice in the settings (it is used again when it comes back) and
// the system's default is used meanwhile, with a note saying so.
class MediaDevices : public QObject {
    Q_OBJECT
    Q_PROPERTY(tarvelo::DeviceListModel* microphones READ microphones CONSTANT)
    Q_PROPERTY(tarvelo::DeviceListModel* speakers READ speakers CONSTANT)
    Q_PROPERTY(tarvelo::DeviceListModel* cameras READ cameras CONSTANT)
    Q_PROPERTY(QString microphoneNote READ microphoneNote NOTIFY changed)
    Q_PROPERTY(QString speakerNote READ speakerNote NOTIFY changed)
    Q_PROPERTY(QString cameraNote READ cameraNote NOTIFY changed)
    Q_PROPERTY(bool hasCamera READ hasCamera NOTIFY changed)
    Q_PROPERTY(tarvelo::DeviceCheck* check READ check CONSTANT)

public:
    explicit MediaDevices(AppSettings& settings, QObject* parent = nullptr);
    ~MediaDevices() override;

    // Watching begins with the first question asked (the lists, the notes, whether there is a
    // camera, what is in use), so the application's start does not wait for the devices.
    DeviceListModel* microphones() { return list(DeviceKind::microphone); }
    DeviceListModel* speakers() { return list(DeviceKind::speaker); }
    DeviceListModel* cameras() { return list(DeviceKind::camera); }
    DeviceListModel* list(DeviceKind kind);
    QString microphoneNote() const { return note(DeviceKind::microphone); }
    QString speakerNote() const { return note(DeviceKind::speaker); }
    QString cameraNote() const { return note(DeviceKind::camera); }
    QString note(DeviceKind kind) const;
    // Whether any camera is plugged in (test media counts as one).
    bool hasCamera() const;
    // Whether test media (TARVELO_MEDIA=test) stands in for a camera; tests of a machine without
    // one turn it off.
    void setTestCamera(bool on);
    DeviceCheck* check() { return _check.get(); }

    // The user picks a row of one of the lists (row 0: the system's default). False when the
    // choice could not be stored (it is in effect until the application ends).
    Q_INVOKABLE bool choose(tarvelo::DeviceListModel* list, int row);
    // What a call or a check opens now: each chosen device that is plugged in, the default for
    // the rest.
    DeviceChoice inUse() const;
    // What the settings chose, plugged in or not: a call tries these, and reports the missing.
    DeviceChoice chosen() const;
    // A call found a chosen device missing when it opened it and used the default instead.
    void reportMissing(DeviceKind kind);
    // A call's microphone or speaker stopped working; the call opens it again.
    void reportFailed(DeviceKind kind);
    // A call's microphone or speaker went away; the sound server moved the call to its default.
    void reportMoved(DeviceKind kind);

signals:
    void changed();
    // A sentence for the user about a device a call could not open (the call goes on with the
    // system's default).
    void notice(const QString& text);

private:
    void _watch() const;
    void _startWatching();
    void _refresh(bool notify = true);

    AppSettings& _settings;
    DeviceListModel* _lists[3];
    QString _notes[3];
    _GstDeviceMonitor* _monitor = nullptr;
    std::unique_ptr<BusRelay> _relay;
    std::unique_ptr<DeviceCheck> _check;
    bool _testCamera = false;
};

} // namespace tarvelo
