#include "call_wiring.h"

#include "call/call_controller.h"

#include <QtQml>

#include <stdexcept>

namespace tarvelo {

namespace {

// ---- slot: joined at merge ---------------------------------------------------------------
// The GStreamer CallEngine and the desktop call sounds are not in this tree yet. Until they
// are, calls use these stand-ins: no media starts and calls are silent, so a call reaches the
// other side and rings there, but cannot connect.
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
    static SignalingCallPort port(signaling);
    static SilentPlatform platform;
    return new CallController(
        contacts, std::move(displayName), identity, log, port,
        [](const QList<IceServer>&) -> std::shared_ptr<CallMedia> { return std::make_shared<NoMedia>(); }, platform);
}

} // namespace tarvelo

namespace tarvelo {
void registerCallController(CallController* controller)
{
    qmlRegisterSingletonInstance("Tarvelo", 1, 0, "CallController", controller);
}
} // namespace tarvelo
