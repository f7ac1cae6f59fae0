// Calls from the terminal, on the same controller and engine as the application.
#include "session.h"

#include "call_checks.h"

#include "call/desktop_calls.h"
#include "core/errors.h"

#include "async/next_emission.h"
#include <QCoroTimer>
#include <QTimer>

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

CallController& createCalls(Client& client, CallEngineOptions options)
{
    client.createCalls(gstreamerEngines(options));
    return *client.calls;
}

// The services a call needs, wired as the application wires them.
struct CallRig {
    explicit CallRig(std::unique_ptr<Session> s, CallEngineOptions options)
        : session(std::move(s)), controller(createCalls(*session->client, options))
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
        if (!_codeShown && call->safetyCode()) {
            _codeShown = true;
            out() << "Код безопасности: " << *call->safetyCode() << '\n';
        }
        out().flush();
    }

    CallController& _controller;
    ActiveCall* _call = nullptr;
    std::optional<CallState> _lastState;
    bool _codeShown = false;
};

// "--relay-only": media only through the TURN relay the server hands out.
CallEngineOptions engineOptions(const QStringList& arguments)
{
    CallEngineOptions options;
    options.relayOnly = arguments.contains(QStringLiteral("--relay-only"));
    return options;
}

void printStats(const CallStats& stats)
{
    out() << "RTP: отправлено " << stats.packetsSent << " пакетов, получено " << stats.packetsReceived
          << " пакетов, " << stats.bytesReceived << " байт\n";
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
        printStats(*last);
}

QCoro::Task<void> waitUntilEnded(CallController& controller)
{
    while (controller.callObject() && !controller.callObject()->ended())
        co_await nextEmission(controller.callObject(), &ActiveCall::changed);
}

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

QCoro::Task<int> answering(const CommandContext& context, CallEngineOptions options)
{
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
        } else {
            co_await rig->controller.accept();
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
    // What the machine lacks is said before the server is asked anything.
    bool video = context.arguments.contains(QStringLiteral("--video"));
    QCoro::Task<std::optional<CallProblem>> checking = checkMachine(context.arguments, video);
    if (const std::optional<CallProblem> problem = co_await std::move(checking)) {
        err() << problem->text << '\n';
        co_return problem->exitCode;
    }
    CallEngine::prepare(); // while the session opens
    auto rig = std::make_unique<CallRig>(co_await Session::open(context.profile), engineOptions(context.arguments));
    const auto contact = contactNamed(*rig->session->client->contacts, context.arguments.first());
    if (!contact)
        co_return 1;
    try {
        contact->keys();
    } catch (const FormatError&) {
        err() << "Сохранённый ключ контакта повреждён; добавьте контакт заново по его приглашению\n";
        co_return 1;
    }
    CallPrinter printer(rig->controller);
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
                QTimer talk;
                talk.setSingleShot(true);
                talk.start(std::chrono::seconds(seconds->toInt()));
                co_await talk;
                if (const std::optional<CallStats> stats = co_await statsOf(current))
                    printStats(*stats);
                co_await rig->controller.hangUp();
            }
        }
        co_await waitUntilEnded(rig->controller);
        const bool answered = current && current->connectedAt().has_value();
        allAnswered = allAnswered && answered;
        if (!answered)
            failure = current ? current->endReason() : std::nullopt;
        if (i + 1 < count)
            rig->controller.dismissEndedCall();
    }
    co_return allAnswered ? 0 : reportProblem(failure);
}

QCoro::Task<int> answer(const CommandContext& context)
{
    const int code = co_await answering(context, engineOptions(context.arguments));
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
