#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>

namespace tarvelo {

// How a sound wants to reach the user. Only phone platforms can honour these; the desktop
// plays every sound through the default output.
struct SoundAudioSettings {
    enum class Route { alert, earpiece };
    Route route = Route::alert;
    bool takesAudioFocus = false; // otherwise mixes with other applications' audio
    bool playsWhenSilent = true;
    bool keepsDeviceAwake = false;
};

// The files the sounds come from (resources of the application unless a test says otherwise).
struct CallSoundAssets {
    QString ringtone = QStringLiteral(":/sounds/ringtone.wav");
    QString ringback = QStringLiteral(":/sounds/ringback.wav");
};

// The ringtone of an incoming call and the ringback tone of an outgoing one; both loop until
// stopped, and at most one plays at a time. They play on the speaker chosen in the settings. Failures never reach the call: a sound that cannot
// start prints "звук вызова не запустился: …" to the debug log and the call goes on silently.
class CallSounds : public QObject {
    Q_OBJECT

public:
    explicit CallSounds(CallSoundAssets assets = {}, QObject* parent = nullptr);
    ~CallSounds() override;

    // The ringtone, then vibration (none on the desktop).
    QCoro::Task<void> startIncoming();
    QCoro::Task<void> startOutgoing();
    // The ringtone, on its own: a test of the speaker.
    QCoro::Task<void> startTest();
    // Stops vibrating and the sound that plays, if any. Harmless when silent.
    QCoro::Task<void> stop();

    // The asset that plays now, empty when silent.
    QString playing() const;
    bool vibrating() const { return _vibrating; }
    // Audio frames the current player has produced (0 when silent): lets tests see it play.
    quint64 framesPlayed() const;

    // The speaker the next sound plays on (an id from MediaDevices; empty: the system's default).
    void setSpeaker(QString id) { _speaker = std::move(id); }

private:
    class Player;

    void _play(const QString& asset, const SoundAudioSettings& settings);
    void _startVibration() {}
    void _stopVibration() {}

    CallSoundAssets _assets;
    QString _speaker;
    std::unique_ptr<Player> _player;
    QString _playingAsset;
    bool _vibrating = false;
};

} // namespace tarvelo
