/*
 * Stands in for the engine, the signaling link and the platform under a call controller, all in
 * one process. What a controller sends is recorded by its FakeSignaling, handed to the shared
 * FakeNetwork and posted to the other clients attached under the recipient's address, where it
 * comes out as the envelope signal. Behaviour is steered through plain public flags and observed
 * through public counters and lists, so a test sets a flag before the step it should affect.
 * Deliveries are queued, so the event loop has to run between a send and the check of its effect.
 */
#pragma once

// Fakes for the call controller's collaborators: an engine without media, and a signaling
// network that hands envelopes between controllers in the same process.
#include "async/next_emission.h"
#include "call/call_ports.h"
#include "call/screen_source.h"
#include "call/sdp.h"

#include <QCoroSignal>
#include <QEventLoop>
#include <QTimer>

#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarvelo::testing {

class FakeEngine : public CallMedia {
    Q_OBJECT

public:
    explicit FakeEngine(QString fingerprint) : fingerprint(std::move(fingerprint)) {}

    // Takes the fingerprint from the field at call time, so a test that changes the field in
    // mid-call makes the next description look like one from another DTLS endpoint.
    QString sdp(const char* kind) const
    {
        return QStringLiteral("v=0\r\ns=%1\r\na=fingerprint:sha-256 %2\r\n").arg(QLatin1String(kind), fingerprint);
    }

    QCoro::Task<void> start(bool withVideo) override
    {
        video = withVideo;
        started = true;
        // The flags above are already set when this throws, and the exception surfaces where the
        // task is awaited, not at the call.
        if (failStart)
            throw std::runtime_error("camera refused");
        co_return;
    }
    QCoro::Task<QString> createOffer() override { co_return sdp("offer"); }
    QCoro::Task<QString> createAnswer(QString offer) override
    {
        remoteDescriptions << offer;
        co_return sdp("answer");
    }
    QCoro::Task<void> acceptAnswer(QString answer) override
    {
        remoteDescriptions << answer;
        co_return;
    }
    QCoro::Task<QString> createRestartOffer() override
    {
        // Counted before the possible hang, so attempts that never finish are counted too.
        ++restartOffers;
        if (restartOfferHangs) {
            // A pipeline that answers nothing until it is taken down.
            co_await nextEmission(this, &FakeEngine::disposing);
            throw std::runtime_error("the engine was disposed");
        }
        co_return sdp("restart");
    }
    QCoro::Task<QString> answerRestart(QString offer) override
    {
        ++restartAnswers;
        remoteDescriptions << offer;
        co_return sdp("reanswer");
    }
    QCoro::Task<void> addRemoteCandidate(Json candidate) override
    {
        remoteCandidates.push_back(IceCandidate::fromMap(candidate));
        co_return;
    }
    QCoro::Task<void> setMicrophoneEnabled(bool enabled) override
    {
        microphone = enabled;
        co_return;
    }
    QCoro::Task<void> setCameraEnabled(bool enabled) override
    {
        camera = enabled;
        co_return;
    }
    // A video call on a machine without a camera sends no picture, hence both conditions.
    bool sendsVideo() const override { return video && hasCamera; }
    QCoro::Task<void> setSpeakerphone(bool on) override
    {
        speaker = on;
        co_return;
    }
    QCoro::Task<void> applyDefaultAudioRoute(bool forVideo) override
    {
        speaker = forVideo;
        co_return;
    }
    QCoro::Task<void> switchCamera() override
    {
        ++cameraSwitches;
        co_return;
    }
    // A screen is "shown" at once; `failScreen` refuses it as a window that cannot be captured.
    QCoro::Task<bool> startScreenShare(ScreenTarget target) override
    {
        if (failScreen)
            throw std::runtime_error("the screen or window cannot be captured");
        // Worked out before screenTrack is set. In a voice call the first share returns true and a
        // second returns false, because the track stays after the share ends; in a video call it
        // is false from the start.
        const bool gainsTrack = !video && !screenTrack;
        screenTrack = true;
        shownScreen = target;
        screenShown = true;
        emit screenShareChanged();
        co_return gainsTrack;
    }
    QCoro::Task<void> stopScreenShare() override
    {
        endScreenShare();
        co_return;
    }
    bool sharingScreen() const override { return screenShown; }
    // As the engine does when the shown window is closed.
    void endScreenShare()
    {
        // The exchange lets the signal out once per share: stopping after the window has already
        // closed emits nothing.
        if (std::exchange(screenShown, false))
            emit screenShareChanged();
    }
    QCoro::Task<void> dispose() override
    {
        // Counts each call instead of ignoring repeats, so a test can tell one disposal from two.
        // The signal below also frees a restart offer that hangs, which then throws.
        ++disposals;
        emit disposing();
        co_return;
    }

    void report(PeerConnectionState state) { emit connectionStateChanged(state); }
    void gather(const QString& candidate) { emit localIceCandidate(IceCandidate{candidate, QStringLiteral("0"), 0}); }

signals:
    void disposing();

public:

    QString fingerprint;
    bool failStart = false;
    bool restartOfferHangs = false;
    bool hasCamera = true;
    bool failScreen = false;
    bool screenShown = false;
    bool screenTrack = false; // a voice call's video track, gained by showing the screen
    ScreenTarget shownScreen;
    bool started = false;
    bool video = false;
    bool microphone = true;
    bool camera = true;
    bool speaker = false;
    int restartOffers = 0;
    int restartAnswers = 0;
    int cameraSwitches = 0;
    int disposals = 0;
    QStringList remoteDescriptions;
    std::vector<IceCandidate> remoteCandidates;
};

// FakeSignaling holds a reference to the network, and the network calls back into FakeSignaling;
// the forward declaration breaks the circle, and send() is defined once both types are complete.
class FakeNetwork;

struct SentEnvelope {
    QString cipherText, kind, to;
    std::optional<QString> epk;
    std::chrono::milliseconds timeout;
};

class FakeSignaling : public CallSignaling {
    Q_OBJECT

public:
    FakeSignaling(FakeNetwork& network, QString address) : network(network), address(std::move(address)) {}

    QCoro::Task<Delivery> send(QString cipherText, QString kind, QString to, std::optional<QString> epk,
                               std::chrono::milliseconds timeout) override;
    QList<IceServer> iceServers() const override { return {}; }

    // The parameter hides the signal of the same name, hence the explicit this.
    void receive(const IncomingEnvelope& envelope) { emit this->envelope(envelope); }

    FakeNetwork& network;
    QString address;
    std::vector<SentEnvelope> sent;
    std::optional<Delivery> forcedDelivery;
    QString holdKind; // sends of packets sealed after this is set wait for release()
    bool holding = false;
    // Cleared before the signal, so a send started by the code that resumes is not held again.
    void release() { holding = false; emit released(); }
    int sentOfKind(const QString& kind) const
    {
        int n = 0;
        for (const auto& e : sent)
            n += e.kind == kind;
        return n;
    }
    int sentTo(const QString& recipient) const
    {
        int n = 0;
        for (const auto& e : sent)
            n += e.to == recipient;
        return n;
    }

signals:
    void released();
};

// Delivers each envelope on the next turn of the event loop, stamped with its sender, to every
// device of the recipient but the sending one, as the server does.
class FakeNetwork {
public:
    // Several clients may share an address: they are the devices of one identity. The pointers are
    // not owned.
    void attach(FakeSignaling& client) { clients[client.address].push_back(&client); }
    void detach(const QString& address) { clients.erase(address); }

    Delivery deliver(const FakeSignaling& sender, const SentEnvelope& envelope)
    {
        const auto it = clients.find(envelope.to);
        int reached = 0;
        if (it != clients.end()) {
            // The sender comes from the client object, not from the packet. To imitate a false
            // sender, a test calls receive() directly.
            IncomingEnvelope incoming{sender.address, envelope.kind, envelope.cipherText, envelope.epk};
            for (FakeSignaling* target : it->second) {
                if (target == &sender)
                    continue;
                ++reached;
                // Queued with the target as context, so send() returns before the recipient
                // reacts, and the delivery is dropped if the target is destroyed first.
                QTimer::singleShot(0, target, [target, incoming] { target->receive(incoming); });
            }
        }
        // The sending device does not count. A send to one's own address is online with a second
        // device attached and unreachable without one.
        return reached > 0 ? Delivery::online : Delivery::unreachable;
    }

    std::map<QString, std::vector<FakeSignaling*>> clients;
};

inline QCoro::Task<Delivery> FakeSignaling::send(QString cipherText, QString kind, QString to,
                                                 std::optional<QString> epk, std::chrono::milliseconds timeout)
{
    SentEnvelope envelope{cipherText, kind, to, epk, timeout};
    // Recorded before the hold and before any forced result, so the list shows what was attempted,
    // not what arrived.
    sent.push_back(envelope);
    if (holding) {
        co_await qCoro(this, &FakeSignaling::released);
    }
    // A forced result bypasses the network: the envelope reaches nobody, whatever the result says.
    // It is read after the hold, so it can still be changed while a send waits.
    if (forcedDelivery)
        co_return *forcedDelivery;
    co_return network.deliver(*this, envelope);
}

class FakePlatform : public QObject, public CallPlatform {
    Q_OBJECT

public:
    QCoro::Task<void> stopKeepAlive() override
    {
        // Counted before the wait, so a held stop is visible at once.
        ++keepAliveStops;
        if (holdKeepAliveStop)
            co_await qCoro(this, &FakePlatform::released);
    }
    bool holdKeepAliveStop = false;
    int keepAliveStops = 0;
    void release() { holdKeepAliveStop = false; emit released(); }

signals:
    void released();

public:
    void startIncomingSound() override { sound = QStringLiteral("ringtone"); }
    void startOutgoingSound() override { sound = QStringLiteral("ringback"); }
    void stopSound() override { sound.clear(); }
    QString sound;
};

} // namespace tarvelo::testing
