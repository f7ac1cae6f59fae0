/*
 * Decides whether this machine can place a call, and puts the way a call ended into words and exit
 * codes. checkMachine() runs before a call, looking at the network first and the devices after; an
 * empty result means go ahead, otherwise the problem carries the exit code and the text to show.
 * When the person accepts a substitute, it changes the caller's video flag or the TARVELO_MEDIA
 * variable. After the call, problemOf() and callResultText() each translate the end reason, one
 * for errors and one for a summary.
 */
#include "call_checks.h"

#include "session.h"

#include "call/media_devices.h"

#include <QNetworkInterface>

#include <unistd.h>

namespace tarvelo::cli {

namespace {

bool testMedia()
{
    // Read from the environment on each call, so the value that checkMachine() sets after a yes
    // counts from then on.
    return qgetenv("TARVELO_MEDIA") == "test";
}

// ICE gathers its candidates on interfaces that are up and have an address; libnice leaves
// the loopback interface out, so a machine with only "lo" has nothing to offer the other side.
bool hasCallableInterface()
{
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp)
            || !flags.testFlag(QNetworkInterface::IsRunning))
            continue;
        // An interface that is up but has no address, such as an unconfigured bridge, does not
        // count.
        if (!interface.addressEntries().isEmpty())
            return true;
    }
    return false;
}

// A question with a way on is asked only of a person at a terminal; a script gets the reason.
QCoro::Task<bool> offered(const QStringList& arguments, const QString& question)
{
    // Without a terminal on standard input the answer is no, so a script gets the problem and its
    // exit code at once and does not wait for a reply.
    if (!::isatty(STDIN_FILENO))
        co_return false;
    QCoro::Task<bool> asking = confirm(arguments, question);
    const bool yes = co_await std::move(asking);
    co_return yes;
}

} // namespace

// Both references are used across suspensions, so the caller's variables must live until the task
// finishes. On return, video says whether the call should still have a picture.
QCoro::Task<std::optional<CallProblem>> checkMachine(const QStringList& arguments, bool& video)
{
    // Checked ahead of the test media shortcut, because a generated tone and picture need a
    // network path as well.
    if (!hasCallableInterface()) {
        co_return CallProblem{exitCode::noNetwork,
                              QStringLiteral("Нет сетевого интерфейса для звонка: кроме loopback (lo) ни один "
                                             "интерфейс не поднят с адресом, а на lo ICE не ищет путей. Подключите "
                                             "сеть (на одной машине хватит и моста или veth с частным адресом)")};
    }
    if (testMedia())
        co_return std::nullopt;
    if (probeDevices(DeviceKind::microphone).isEmpty()) {
        QCoro::Task<bool> asking = offered(arguments, QStringLiteral("Микрофон не найден. Звонить с тестовым тоном "
                                                                     "и картинкой вместо микрофона и камеры?"));
        if (co_await std::move(asking)) {
            // Set for the whole process. The test source stands in for the camera too, so the
            // camera check is skipped and video keeps its value.
            qputenv("TARVELO_MEDIA", "test");
            co_return std::nullopt;
        }
        co_return CallProblem{exitCode::noDevice,
                              QStringLiteral("Микрофон не найден: звонку нечего передавать. Подключите микрофон или "
                                             "запустите с TARVELO_MEDIA=test (тестовый тон и картинка)")};
    }
    if (video && probeDevices(DeviceKind::camera).isEmpty()) {
        QCoro::Task<bool> asking = offered(arguments, QStringLiteral("Камера не найдена. Позвонить только со звуком?"));
        if (co_await std::move(asking)) {
            // Agreeing turns the request into a voice call through the caller's own variable; the
            // empty result alone would not show it.
            video = false;
            co_return std::nullopt;
        }
        co_return CallProblem{exitCode::noDevice,
                              QStringLiteral("Камера не найдена: для видеозвонка её нет. Позвоните без --video "
                                             "(только звук) или запустите с TARVELO_MEDIA=test")};
    }
    co_return std::nullopt;
}

// An empty result means the end is no error: a plain hang-up, or a call settled on another device.
std::optional<CallProblem> problemOf(EndReason reason)
{
    switch (reason) {
    case EndReason::hangUp:
    case EndReason::answeredElsewhere: // settled on another device of this identity
    case EndReason::declinedElsewhere:
        return std::nullopt;
    case EndReason::unreachable:
        return CallProblem{exitCode::unreachable,
                           QStringLiteral("Контакт не в сети: его Tarvelo не запущен или не подключён к серверу")};
    // Declined, busy and no answer share one exit code, so a script can tell them apart by the
    // text alone.
    case EndReason::declined:
        return CallProblem{exitCode::notAnswered, QStringLiteral("Контакт отклонил звонок")};
    case EndReason::busy:
        return CallProblem{exitCode::notAnswered, QStringLiteral("Контакт занят другим звонком")};
    case EndReason::noAnswer:
        return CallProblem{exitCode::notAnswered, QStringLiteral("Контакт не ответил")};
    case EndReason::failed:
        return CallProblem{exitCode::noConnection,
                           QStringLiteral("Соединение не установилось: не нашлось пути для звука и видео между "
                                          "вами (попробуйте --relay-only, через TURN-ретранслятор сервера)")};
    case EndReason::badSignature:
        return CallProblem{exitCode::badSignature,
                           QStringLiteral("Подпись собеседника не сошлась с ключом контакта: звонок прерван. "
                                          "Сверьте отпечаток и добавьте контакт заново по его приглашению")};
    }
    // The switch has no default, which lets the compiler warn about an unlisted reason; a value
    // without a case would end here as no problem.
    return std::nullopt;
}

// How a placed call ended, for the last line of `call`.
QString callResultText(const ActiveCall& call)
{
    // Tested before the reason, since hanging up is also how a good call ends: hangUp after
    // connecting reads "состоялся", before it "отменён". A call that connected and later failed
    // still counts as held.
    if (call.connectedAt())
        return QStringLiteral("состоялся");
    // A call without a recorded reason is treated as failed and gets the closing text below.
    switch (call.endReason().value_or(EndReason::failed)) {
    case EndReason::declined:
    // Counted as a refusal here, although problemOf() reports no error for it.
    case EndReason::declinedElsewhere:
        return QStringLiteral("отклонён");
    case EndReason::noAnswer:
        return QStringLiteral("не ответил");
    case EndReason::hangUp:
        return QStringLiteral("отменён");
    case EndReason::busy:
        return QStringLiteral("занято");
    case EndReason::unreachable:
        return QStringLiteral("абонент недоступен");
    case EndReason::answeredElsewhere:
        return QStringLiteral("отвечен на другом устройстве");
    case EndReason::failed:
    case EndReason::badSignature:
        break;
    }
    return QStringLiteral("не удалось соединиться");
}

} // namespace tarvelo::cli
