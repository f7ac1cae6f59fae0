#include "call_wiring.h"

#include "call/call_controller.h"

#include <QtQml>

#include <stdexcept>

namespace tarvelo {

namespace {

// ---- slot: joined at merge ---------------------------------------------------------------
// The call port over the SignalingClient and the GStreamer CallEngine are not in this tree
// yet. Until they are, calls use these stand-ins: nothing is sent (every peer is unreachable)
// and no media starts, so a placed call ends with "Абонент недоступен".
class UnjoinedSignaling : public CallSignaling {
public:
    QCoro::Task<Delivery> send(QString, QString, QString, std::optional<QString>, std::chrono::milliseconds) override
    {
        co_return Delivery::unreachable;
    }
    QJsonArray iceServers() const override { return {}; }
};

class NoMedia : public CallMedia {
public:
    QCoro::Task<void> start(bool) override { co_return; }
    QCoro::Task<QString> createOffer() override { co_return QStringLiteral("v=0\r\n"); }
    QCoro::Task<QString> createAnswer(QString) override { throw std::runtime_error("no media engine"); }
    QCoro::Task<void> acceptAnswer(QString) override { co_return; }
    QCoro::Task<QString> createRestartOffer() override { co_return QStringLiteral("v=0\r\n"); }
    QCoro::Task<void> addRemoteCandidate(CandidateMap) override { co_return; }
    QCoro::Task<void> setMicrophoneEnabled(bool) override { co_return; }
    QCoro::Task<void> setCameraEnabled(bool) override { co_return; }
    QCoro::Task<void> setSpeakerphone(bool) override { co_return; }
    QCoro::Task<void> applyDefaultAudioRoute(bool) override { co_return; }
    QCoro::Task<void> switchCamera() override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
};

// The desktop's call sounds land with the engine; until then calls are silent.
class SilentPlatform : public CallPlatform {
public:
    void startIncomingSound() override {}
    void startOutgoingSound() override {}
    void stopSound() override {}
};
// --------------------------------------------------------------------------------------------

} // namespace

CallController* createCallController(ContactBook& contacts, QString displayName, const Identity& identity, CallLog& log,
                                     SignalingClient& signaling)
{
    Q_UNUSED(signaling); // slot: the call port over this client
    static UnjoinedSignaling port;
    static SilentPlatform platform;
    return new CallController(
        contacts, std::move(displayName), identity, log, port,
        [](const QJsonArray&) -> std::shared_ptr<CallMedia> { return std::make_shared<NoMedia>(); }, platform);
}

} // namespace tarvelo

namespace tarvelo {
void registerCallController(CallController* controller)
{
    qmlRegisterSingletonInstance("Tarvelo", 1, 0, "CallController", controller);
}
} // namespace tarvelo
