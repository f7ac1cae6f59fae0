// Why a call from the terminal cannot start here or did not get through, in words and as the
// exit code the manual page lists.
#pragma once

#include "call/call_controller.h"

#include <QString>

#include <optional>

namespace tarvelo::cli {

// The exit codes of "call" and "answer" beyond 0 (done), 1 (another error) and 2 (the command
// line).
namespace exitCode {
inline constexpr int noDevice = 3;     // no microphone, or no camera for a video call
inline constexpr int noNetwork = 4;    // no network interface ICE can gather candidates on
inline constexpr int unreachable = 5;  // the contact is offline or its device did not answer
inline constexpr int notAnswered = 6;  // declined, busy or not picked up
inline constexpr int noConnection = 7; // signaled, but no media path between the two
inline constexpr int badSignature = 8; // the other side's signature did not verify
} // namespace exitCode

struct CallProblem {
    int exitCode;
    QString text;
};

// What this machine lacks for a call, checked before one is placed or answered: a microphone
// (test media and the echo bot need none), a camera when `video`, a network interface other
// than the loopback one. On a terminal a missing device is offered a way on (test media, or
// audio only), which turns it into no problem and changes `video` or the media in use.
QCoro::Task<std::optional<CallProblem>> checkMachine(const QStringList& arguments, bool& video);

// Why a call that ended this way did not get through; nullopt for a call that was talked on
// or hung up by this side.
std::optional<CallProblem> problemOf(EndReason reason);

// How a placed call ended in a word or two, for the last line of `call` ("отклонён", "не
// ответил", …); beside it `problemOf` says why, with the exit code.
QString callResultText(const ActiveCall& call);

} // namespace tarvelo::cli
