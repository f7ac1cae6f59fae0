// Calls from the terminal, on the same controller and engine as the application.
#include "session.h"

#include "call_checks.h"

#include "call/desktop_calls.h"
#include "call/screen_portal.h"
#include "core/errors.h"

#include "async/detach.h"
#include "async/next_emission.h"
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvelo::cli {

namespace {

using namespace std::chrono_literals;

// How often an answered call's RTP counters are read.
constexpr std::chrono::milliseconds statsIntervalMs = 500ms;

QString stateText(CallState state)
{
    switch (state) {
    case CallState::dialing:
        return QStringLiteral("вызов");
    case CallState::ringing:
        return QStringLiteral("звонит");
    case CallState::connecting:
        return QStringLiteral("соединение");
    case CallState::connected:
        return QStringLiteral("разговор");
    case CallState::reconnecting:
        return QStringLiteral("переподключение");
    case CallState::ended:
        return QStringLiteral("завершён");
    }
    return {};
}

CallController& createCalls(Client& client, CallEngineOptions options, std::optional<CallTiming> timing)
{
    if (!timing) {
        client.createCalls(gstreamerEngines(options));
        return *client.calls;
    }
    // The application's parts, on other durations.
    client.callPort = std::make_unique<SignalingCallPort>(*client.signaling);
    client.callPlatform = std::make_unique<DesktopCallPlatform>(client.devices.get());
    client.createCalls(*client.callPort, *client.callPlatform, gstreamerEngines(options), *timing);
    return *client.calls;
}

// The services a call needs, wired as the application wires them.
struct CallRig {
    explicit CallRig(std::unique_ptr<Session> s, CallEngineOptions options, std::optional<CallTiming> timing = {})
        : session(std::move(s)), controller(createCalls(*session->client, options, timing))
    {
    }

    std::unique_ptr<Session> session;
    CallController& controller;
};

// Prints every state change and the safety code of the current call until it ends.
class CallPrinter : public QObject {
public:
    explicit CallPrinter(CallController& controller) : _controller(controller)
    {
        connect(&controller, &CallController::changed, this, &CallPrinter::_follow);
    }

private:
    void _follow()
    {
        ActiveCall* call = _controller.callObject();
        if (!call || call == _call)
            return;
        _call = call;
        _lastState.reset();
        _codeShown = false;
        _peerCameraOn = call->peerCameraOn();
        connect(call, &ActiveCall::changed, this, [this, call] { _print(call); });
        _print(call);
    }

    void _print(ActiveCall* call)
    {
        if (call != _call)
            return;
        if (_lastState != call->state()) {
            _lastState = call->state();
            out() << "Состояние: " << stateText(call->state());
            if (call->state() == CallState::ringing && call->incoming())
                out() << " (" << call->peerName() << ")";
            if (call->state() == CallState::ended && call->endReason())
                out() << " (" << endReasonName(*call->endReason()) << ")";
            out() << '\n';
        }
        if (call->peerCameraOn() != _peerCameraOn) {
            _peerCameraOn = call->peerCameraOn();
            out() << "Камера собеседника: " << (_peerCameraOn ? "включена" : "выключена") << '\n';
        }
        if (!_codeShown && call->safetyCode()) {
            _codeShown = true;
            out() << "Код безопасности: " << *call->safetyCode() << '\n';
        }
        out().flush();
    }

    CallController& _controller;
    // Null once the call is gone: the next call may be made at the same address.
    QPointer<ActiveCall> _call;
    std::optional<CallState> _lastState;
    bool _codeShown = false;
    bool _peerCameraOn = false;
};

void printNotice(const QString& text)
{
    out() << text << '\n';
    out().flush();
}

// "--relay-only": media only through the TURN relay the server hands out. What happens to the
// sound devices during the call is printed as the application shows it.
CallEngineOptions engineOptions(const QStringList& arguments)
{
    CallEngineOptions options;
    options.relayOnly = arguments.contains(QStringLiteral("--relay-only"));
    options.deviceMissing = [](DeviceKind kind) { printNotice(deviceMissingText(kind)); };
    options.deviceFailed = [](DeviceKind kind) { printNotice(deviceFailedText(kind)); };
    options.deviceMoved = [](DeviceKind kind) { printNotice(deviceMovedText(kind)); };
    return options;
}

// " буфер N мс" when a packet has left the jitter buffer.
QString bufferText(const std::optional<double>& ms)
{
    return ms ? QStringLiteral(", буфер %1 мс").arg(std::lround(*ms)) : QString();
}

// The RTP line, and what the peer's streams gave where they are played: the picture's decoded
// frames and freezes (video calls), the voice concealed for lost packets.
void printStats(const CallStats& stats, bool video)
{
    out() << "RTP: отправлено " << stats.packetsSent << " пакетов, получено " << stats.packetsReceived
          << " пакетов, " << stats.bytesReceived << " байт\n";
    if (video)
        out() << "видео: декодировано " << stats.framesDecoded << " кадров, замираний " << stats.freezeCount << " ("
              << std::lround(stats.freezesMs) << " мс)" << bufferText(stats.videoJitterBufferMs) << '\n';
    out() << "аудио: скрыто " << std::lround(stats.concealedAudioMs) << " мс потерь"
          << bufferText(stats.audioJitterBufferMs) << '\n';
    out().flush();
}

// The RTP counters of the call's engine now; none without one.
QCoro::Task<std::optional<CallStats>> statsOf(ActiveCall* call)
{
    // Held while waiting: the call may end and let go of its engine meanwhile.
    const auto engine = call ? std::dynamic_pointer_cast<CallEngine>(call->engine) : nullptr;
    if (!engine)
        co_return std::nullopt;
    const CallStats stats = co_await engine->stats();
    co_return stats;
}

// "--stats-every N": the statistics of the connected call every N seconds, besides those at its end.
class PeriodicStats : public QObject {
public:
    PeriodicStats(CallController& controller, int seconds) : _controller(controller)
    {
        _timer.setInterval(std::chrono::seconds(seconds));
        connect(&_timer, &QTimer::timeout, this, [this] {
            const QPointer<ActiveCall> call = _controller.callObject();
            if (!call || call->ended() || !call->connectedAt())
                return;
            detach([](QPointer<ActiveCall> call) -> QCoro::Task<> {
                const std::optional<CallStats> stats = co_await statsOf(call);
                if (stats && call && !call->ended())
                    printStats(*stats, call->video());
            }(call));
        });
        _timer.start();
    }

private:
    CallController& _controller;
    QTimer _timer;
};

// The period of "--stats-every N" (none without the option); std::nullopt and a message
// for a period that is not a whole number above zero.
std::optional<std::optional<int>> statsPeriod(const QStringList& arguments)
{
    const auto value = optionValue(arguments, QStringLiteral("--stats-every"));
    if (!value)
        return std::optional<int>();
    bool ok = false;
    const int seconds = value->toInt(&ok);
    if (!ok || seconds <= 0) {
        err() << "Период статистики --stats-every задаётся целым числом секунд больше нуля\n";
        return std::nullopt;
    }
    return std::optional<int>(seconds);
}

// Waits for the current call to end, reading its RTP counters while it runs, and prints the
// last ones taken while it was still up (ending the call releases the engine that counts).
QCoro::Task<void> printStatsWhenEnded(CallController& controller)
{
    ActiveCall* call = controller.callObject();
    std::optional<CallStats> last;
    while (call && !call->ended()) {
        if (call->connectedAt()) {
            const std::optional<CallStats> now = co_await statsOf(call);
            if (now && !call->ended())
                last = now;
        }
        if (!call->ended())
            co_await nextEmission(call, &ActiveCall::changed, statsIntervalMs); // or its end
    }
    if (last)
        printStats(*last, call->video());
}

QCoro::Task<void> waitUntilEnded(CallController& controller)
{
    while (controller.callObject() && !controller.callObject()->ended())
        co_await nextEmission(controller.callObject(), &ActiveCall::changed);
}

// Ctrl+C or a TERM signal while `call` runs hangs the call up, so the other side hears of it
// (before the answer too); a second one ends the process at once. The handler only writes a
// byte to a socket that the event loop watches.
class HangUpOnSignal : public QObject {
public:
    explicit HangUpOnSignal(CallController& controller) : _controller(controller)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, _fds) != 0)
            return;
        _notifier = new QSocketNotifier(_fds[0], QSocketNotifier::Read, this);
        connect(_notifier, &QSocketNotifier::activated, this, [this] {
            char byte;
            if (::read(_fds[0], &byte, 1) != 1)
                return;
            stopped = true;
            // Not waited for here: `call` follows the end through the call itself.
            detach(_controller.hangUp());
        });
        _writeEnd = _fds[1];
        struct sigaction action{};
        action.sa_handler = &HangUpOnSignal::_onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    ~HangUpOnSignal() override
    {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        _writeEnd = -1;
        if (_notifier) {
            ::close(_fds[0]);
            ::close(_fds[1]);
        }
    }

    bool stopped = false;

private:
    static void _onSignal(int)
    {
        static volatile std::sig_atomic_t seen = 0;
        if (seen || _writeEnd < 0)
            ::_exit(130);
        seen = 1;
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(_writeEnd, &byte, 1);
    }

    CallController& _controller;
    int _fds[2] = {-1, -1};
    QSocketNotifier* _notifier = nullptr;
    static inline volatile std::sig_atomic_t _writeEnd = -1;
};

// Says why the call did not get through; the exit code that goes with it (1 when unknown).
int reportProblem(std::optional<EndReason> reason)
{
    const std::optional<CallProblem> problem = reason ? problemOf(*reason) : std::nullopt;
    if (!problem)
        return 1;
    err() << problem->text << '\n';
    err().flush();
    return problem->exitCode;
}

// How `answer` takes a contact's call: at once, after letting it ring, or not at all.
struct Answering {
    bool decline = false;
    std::chrono::seconds ring{0};
};

// "--decline", "--ring N".
std::optional<Answering> answeringOptions(const QStringList& arguments)
{
    Answering how;
    how.decline = arguments.contains(QStringLiteral("--decline"));
    if (const auto ring = optionValue(arguments, QStringLiteral("--ring"))) {
        bool ok = false;
        const int seconds = ring->toInt(&ok);
        if (!ok || seconds < 0)
            return std::nullopt;
        how.ring = std::chrono::seconds(seconds);
    }
    return how;
}

// Waits for `span` while `holds` is true of the call; true when it still holds then.
QCoro::Task<bool> holdsFor(ActiveCall* call, bool (*holds)(const ActiveCall&), std::chrono::milliseconds span)
{
    const QPointer<ActiveCall> watched(call);
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (watched && holds(*watched)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            co_return true;
        co_await nextEmission(watched.data(), &ActiveCall::changed, left);
    }
    co_return false;
}

bool isRinging(const ActiveCall& call) { return call.state() == CallState::ringing; }
bool isRunning(const ActiveCall& call) { return !call.ended(); }

// "--camera-off N" in a video call: N s into the talk the camera goes off, N s later on again.
QCoro::Task<void> cameraOffAndOn(CallController& controller, ActiveCall* call, std::chrono::seconds after)
{
    for (int step = 0; step < 2; ++step) {
        const bool on = step == 1;
        const bool running = co_await holdsFor(call, isRunning, after);
        if (!running || controller.callObject() != call)
            co_return;
        co_await controller.toggleCamera();
        out() << "Камера: " << (on ? "включена" : "выключена") << '\n';
        out().flush();
    }
}

// "--screen [DISPLAY|XID|portal]": the call shows the desktop instead of the camera, once it
// is up ("portal": what the user picks in the desktop portal's picker);
// with "--screen-switch N", camera → screen → camera, N s each.
struct ScreenSharing {
    ScreenTarget target;
    std::optional<std::chrono::seconds> switchAfter;
};

// None without "--screen"; std::nullopt (a message printed) for a target or period that is wrong.
std::optional<std::optional<ScreenSharing>> screenSharingOptions(const QStringList& arguments)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--screen"));
    if (at < 0)
        return std::optional<ScreenSharing>();
    const QString value = at + 1 < arguments.size() && !arguments[at + 1].startsWith(QLatin1String("--"))
                              ? arguments[at + 1]
                              : QString();
    const std::optional<ScreenTarget> target = parseScreenTarget(value);
    if (!target) {
        err() << "После --screen укажите дисплей (:0), номер окна (0x1a00007) или portal (выбор в окне "
                 "рабочего стола), или ничего для всего экрана\n";
        return std::nullopt;
    }
    ScreenSharing sharing{*target, std::nullopt};
    if (const auto every = optionValue(arguments, QStringLiteral("--screen-switch"))) {
        bool ok = false;
        const int seconds = every->toInt(&ok);
        if (!ok || seconds <= 0) {
            err() << "Период --screen-switch задаётся целым числом секунд больше нуля\n";
            return std::nullopt;
        }
        sharing.switchAfter = std::chrono::seconds(seconds);
    }
    return std::optional<ScreenSharing>(sharing);
}

QCoro::Task<void> shareScreen(CallController& controller, ActiveCall* call, ScreenSharing sharing)
{
    const std::shared_ptr<CallMedia> engine = call->engine;
    if (!engine)
        co_return;
    for (int step = 0; step < (sharing.switchAfter ? 2 : 1); ++step) {
        const bool start = step == 0;
        if (sharing.switchAfter) {
            const bool running = co_await holdsFor(call, isRunning, *sharing.switchAfter);
            if (!running || controller.callObject() != call)
                co_return;
        }
        try {
            if (start && co_await engine->startScreenShare(sharing.target))
                co_await controller.renegotiate(); // a voice call's new video line
            else if (!start)
                co_await engine->stopScreenShare();
        } catch (const std::exception& e) {
            qWarning("screen sharing: %s", e.what());
            err() << "Не удалось показать экран\n";
            if (const auto* portal = dynamic_cast<const ScreenPortalError*>(&e); portal && portal->cancelled())
                err() << "Экран не выбран: выбор отменён\n";
            err().flush();
            co_return;
        }
        out() << "Экран: " << (start ? "показывается" : "показ остановлен") << '\n';
        out().flush();
    }
}

// "--save-frame FILE" on the answering side: the peer's newest decoded picture, as the call
// screen would show it, written to FILE (a binary PPM) twice a second while the call runs.
class FrameSaver : public QObject {
public:
    FrameSaver(ActiveCall* call, QString path)
        : _engine(std::dynamic_pointer_cast<CallEngine>(call->engine)), _path(std::move(path))
    {
        if (!_engine)
            return;
        connect(&_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            if (_lastSave.isValid() && _lastSave.elapsed() < 500)
                return;
            _lastSave.start();
            _save(frame);
        });
        _engine->remoteRenderer()->setVideoSink(&_sink);
    }
    ~FrameSaver() override
    {
        if (_engine)
            _engine->remoteRenderer()->setVideoSink(nullptr);
    }

private:
    void _save(QVideoFrame frame)
    {
        if (frame.pixelFormat() != QVideoFrameFormat::Format_YUV420P || !frame.map(QVideoFrame::ReadOnly))
            return;
        const int width = frame.width();
        const int height = frame.height();
        QByteArray pixels = QStringLiteral("P6\n%1 %2\n255\n").arg(width).arg(height).toLatin1();
        const qsizetype header = pixels.size();
        pixels.resize(header + qsizetype(width) * height * 3);
        auto* rgb = reinterpret_cast<uchar*>(pixels.data() + header);
        const auto clamp = [](double v) { return uchar(std::clamp(std::lround(v), 0L, 255L)); };
        for (int y = 0; y < height; ++y) {
            const uchar* luma = frame.bits(0) + y * frame.bytesPerLine(0);
            const uchar* u = frame.bits(1) + (y / 2) * frame.bytesPerLine(1);
            const uchar* v = frame.bits(2) + (y / 2) * frame.bytesPerLine(2);
            for (int x = 0; x < width; ++x) {
                // BT.601, limited range, as VP8 codes it
                const double c = 1.164 * (luma[x] - 16), d = u[x / 2] - 128, e = v[x / 2] - 128;
                *rgb++ = clamp(c + 1.596 * e);
                *rgb++ = clamp(c - 0.392 * d - 0.813 * e);
                *rgb++ = clamp(c + 2.017 * d);
            }
        }
        frame.unmap();
        QSaveFile file(_path);
        if (file.open(QIODevice::WriteOnly) && file.write(pixels) == pixels.size())
            file.commit();
    }

    std::shared_ptr<CallEngine> _engine;
    QString _path;
    QVideoSink _sink;
    QElapsedTimer _lastSave;
};

QCoro::Task<int> answering(const CommandContext& context, CallEngineOptions options, Answering how = {})
{
    const auto period = statsPeriod(context.arguments);
    if (!period)
        co_return 2;
    bool video = false;
    if (options.echoDelayMs <= 0) {
        // Awaited from a named task: GCC 12 leaks the frame of a task awaited in a condition.
        QCoro::Task<std::optional<CallProblem>> checking = checkMachine(context.arguments, video);
        if (const std::optional<CallProblem> problem = co_await std::move(checking)) {
            err() << problem->text << '\n';
            co_return problem->exitCode;
        }
    }
    CallEngine::prepare(); // while the session opens
    auto rig = std::make_unique<CallRig>(co_await Session::open(context.profile), options);
    CallPrinter printer(rig->controller);
    std::optional<PeriodicStats> periodic;
    if (*period)
        periodic.emplace(rig->controller, **period);
    int code = 0;
    const int count = optionValue(context.arguments, QStringLiteral("--count")).value_or(QStringLiteral("0")).toInt();
    out() << "Ждём звонков от контактов…\n";
    out().flush();
    for (int answered = 0; count == 0 || answered < count;) {
        // The next call may already ring (it can arrive while the last one is being wound up).
        ActiveCall* call = rig->controller.callObject();
        if (!call || call->state() != CallState::ringing || !call->incoming()) {
            co_await nextEmission(&rig->controller, &CallController::changed);
            continue;
        }
        if (!call->peerKnown()) {
            co_await rig->controller.decline();
        } else if (how.decline) {
            co_await rig->controller.decline();
            ++answered;
        } else if (QCoro::Task<bool> ringing = holdsFor(call, isRinging, how.ring); co_await std::move(ringing)) {
            co_await rig->controller.accept();
            std::optional<FrameSaver> frames;
            if (const auto path = optionValue(context.arguments, QStringLiteral("--save-frame")))
                frames.emplace(call, *path);
            co_await printStatsWhenEnded(rig->controller);
            code = call->connectedAt() ? 0 : reportProblem(call->endReason());
            ++answered;
        }
        if (rig->controller.callObject() == call)
            rig->controller.dismissEndedCall();
    }
    co_return code;
}

} // namespace

QCoro::Task<int> call(const CommandContext& context)
{
    if (context.arguments.isEmpty()) {
        err() << "Укажите адрес или имя контакта: tarvelo-cli call АДРЕС [--video] [--seconds N]\n";
        co_return 2;
    }
    const auto period = statsPeriod(context.arguments);
    if (!period)
        co_return 2;
    // "--ring-timeout N": give up after N s of ringing instead of the usual minute.
    std::optional<CallTiming> timing;
    if (const auto ringTimeout = optionValue(context.arguments, QStringLiteral("--ring-timeout"))) {
        bool ok = false;
        const int seconds = ringTimeout->toInt(&ok);
        if (!ok || seconds <= 0) {
            err() << "После --ring-timeout укажите, сколько секунд ждать ответа: tarvelo-cli call АДРЕС --ring-timeout 10\n";
            co_return 2;
        }
        timing.emplace().outgoingRingWindow = std::chrono::seconds(seconds);
    }
    // What the machine lacks is said before the server is asked anything.
    bool video = context.arguments.contains(QStringLiteral("--video"));
    QCoro::Task<std::optional<CallProblem>> checking = checkMachine(context.arguments, video);
    if (const std::optional<CallProblem> problem = co_await std::move(checking)) {
        err() << problem->text << '\n';
        co_return problem->exitCode;
    }
    CallEngine::prepare(); // while the session opens
    auto rig = std::make_unique<CallRig>(co_await Session::open(context.profile), engineOptions(context.arguments), timing);
    const auto contact = contactNamed(*rig->session->client->contacts, context.arguments.first());
    if (!contact)
        co_return 1;
    try {
        contact->keys();
    } catch (const FormatError&) {
        err() << "Сохранённый ключ контакта повреждён; добавьте контакт заново по его приглашению\n";
        co_return 1;
    }
    const auto screen = screenSharingOptions(context.arguments);
    if (!screen)
        co_return 2;
    CallPrinter printer(rig->controller);
    HangUpOnSignal interrupt(rig->controller);
    std::optional<PeriodicStats> periodic;
    if (*period)
        periodic.emplace(rig->controller, **period);
    std::optional<std::chrono::seconds> cameraOff;
    if (const auto value = optionValue(context.arguments, QStringLiteral("--camera-off")))
        cameraOff = std::chrono::seconds(std::max(1, value->toInt()));
    const auto seconds = optionValue(context.arguments, QStringLiteral("--seconds"));
    // "--count N": N calls one after the other from this process (with --seconds).
    const int count = seconds ? std::max(1, optionValue(context.arguments, QStringLiteral("--count"))
                                                .value_or(QStringLiteral("1"))
                                                .toInt())
                              : 1;
    bool allAnswered = true;
    std::optional<EndReason> failure;
    for (int i = 0; i < count; ++i) {
        co_await rig->controller.placeCall(*contact, video);
        ActiveCall* current = rig->controller.callObject();
        if (seconds && current) {
            // Talk for the given time after connecting, then hang up.
            while (!current->ended() && !current->connectedAt())
                co_await nextEmission(current, &ActiveCall::changed);
            if (!current->ended()) {
                std::optional<QCoro::Task<void>> camera;
                if (cameraOff && video)
                    camera.emplace(cameraOffAndOn(rig->controller, current, *cameraOff));
                std::optional<QCoro::Task<void>> sharing;
                if (*screen)
                    sharing.emplace(shareScreen(rig->controller, current, **screen));
                // Talk for the time, unless the call ends first (the peer hangs up, Ctrl+C).
                QCoro::Task<bool> talking = holdsFor(current, isRunning, std::chrono::seconds(seconds->toInt()));
                if (co_await std::move(talking)) {
                    QCoro::Task<std::optional<CallStats>> reading = statsOf(current);
                    if (const std::optional<CallStats> stats = co_await std::move(reading))
                        printStats(*stats, current->video());
                    co_await rig->controller.hangUp();
                }
                if (camera)
                    co_await *camera;
                if (sharing)
                    co_await *sharing;
            }
        }
        co_await waitUntilEnded(rig->controller);
        const bool answered = current && current->connectedAt().has_value();
        allAnswered = allAnswered && answered;
        if (!answered)
            failure = current ? current->endReason() : std::nullopt;
        if (current) {
            out() << "Итог: " << callResultText(*current) << '\n';
            out().flush();
        }
        if (interrupt.stopped)
            break;
        if (i + 1 < count)
            rig->controller.dismissEndedCall();
    }
    co_return allAnswered ? 0 : reportProblem(failure);
}

QCoro::Task<int> answer(const CommandContext& context)
{
    const auto how = answeringOptions(context.arguments);
    if (!how) {
        err() << "После --ring укажите, сколько секунд звонку звонить: tarvelo-cli answer --ring 10\n";
        co_return 2;
    }
    const int code = co_await answering(context, engineOptions(context.arguments), *how);
    co_return code;
}

QCoro::Task<int> echo(const CommandContext& context)
{
    CallEngineOptions options;
    options.echoDelayMs = optionValue(context.arguments, QStringLiteral("--delay")).value_or(QStringLiteral("1500")).toInt();
    if (options.echoDelayMs <= 0) {
        err() << "Задержка эха должна быть больше нуля (в миллисекундах)\n";
        co_return 2;
    }
    const int code = co_await answering(context, options);
    co_return code;
}

} // namespace tarvelo::cli
