#pragma once

#include "call/media_devices.h"
#include "call/video_renderer.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

struct _GstElement;
struct _GstMessage;

namespace tarvelo {

class BusRelay;
class CallSounds;

// How long the checks take; tests shorten them.
struct DeviceCheckTiming {
    // The speaker test sound plays this long.
    int testSoundMs = 2500;
    // The microphone level is measured over windows of this length.
    int levelIntervalMs = 50;
};

// Lets the user try the devices in use before a call: the microphone's level, a test sound on
// the speaker and a preview of the camera. Each runs while asked for and reopens on the new
// device when the choice changes; a device that cannot be opened stops its check with a
// Russian sentence in `problem`.
class DeviceCheck : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool listening READ listening WRITE setListening NOTIFY changed)
    Q_PROPERTY(qreal level READ level NOTIFY levelChanged)
    Q_PROPERTY(bool testingSpeaker READ testingSpeaker NOTIFY changed)
    Q_PROPERTY(bool previewing READ previewing WRITE setPreviewing NOTIFY changed)
    Q_PROPERTY(tarvelo::VideoRenderer* preview READ preview CONSTANT)
    Q_PROPERTY(QString problem READ problem NOTIFY changed)

public:
    // `inUse` says which devices to open, at each (re)start of a check.
    explicit DeviceCheck(std::function<DeviceChoice()> inUse, DeviceCheckTiming timing = {},
                         QObject* parent = nullptr);
    ~DeviceCheck() override;

    // The microphone's level meter.
    bool listening() const { return _microphone != nullptr; }
    void setListening(bool on);
    // The loudness the microphone hears, 0 (silence, or −60 dBFS and below) to 1 (full scale).
    qreal level() const { return _level; }

    // Plays the test sound on the speaker for `testSoundMs`; again from the start when it plays.
    Q_INVOKABLE void testSpeaker();
    bool testingSpeaker() const;

    // The camera preview, shown through `preview`.
    bool previewing() const { return _camera != nullptr; }
    void setPreviewing(bool on);
    VideoRenderer* preview() { return &_preview; }

    QString problem() const { return _problem; }

    // The devices in use changed: the running checks start again on them.
    void reopen();

signals:
    void changed();
    void levelChanged();

private:
    struct Pipeline;

    void _startMicrophone();
    void _startCamera();
    void _onMessage(Pipeline* pipeline, _GstMessage* message);
    void _fail(std::unique_ptr<Pipeline>& pipeline, const QString& problem);
    void _setLevel(qreal level);

    std::function<DeviceChoice()> _inUse;
    DeviceCheckTiming _timing;
    std::unique_ptr<Pipeline> _microphone;
    std::unique_ptr<Pipeline> _camera;
    std::unique_ptr<CallSounds> _sounds;
    QTimer _soundTimer;
    VideoRenderer _preview;
    qreal _level = 0;
    QString _problem;
};

} // namespace tarvelo
