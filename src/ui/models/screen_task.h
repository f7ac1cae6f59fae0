// One operation a screen waits on, run the same way by every model: a busy mark while it runs, a
// failure turned into the text the screen shows, and nothing of the model touched once the
// model is gone (a screen may close while its operation is still under way).
#pragma once

#include "data/signaling_client.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace tarvelo {

// What the screen shows when the operation fails.
struct FailureText {
    // For any failure the next member does not name.
    QString fallback;
    // For a refusal of the server; `fallback` when empty.
    std::function<QString(const SignalingError&)> refused = {};
};

// The server's own message for a refusal, `fallback` for any other failure.
inline FailureText serverMessageOr(QString fallback)
{
    return FailureText{std::move(fallback), [](const SignalingError& refusal) { return refusal.message; }};
}

// The outcome of `screenTask`.
template <typename T>
struct ScreenOutcome {
    // The model went while the operation ran: the caller touches nothing of it and returns.
    bool modelGone = false;
    // The operation's value (std::monostate for an operation without one), when it succeeded.
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    // The text for the screen, when it failed.
    std::optional<QString> error;
};

// Sets `busy`, tells the screen through `notify`, awaits `work` and clears `busy` again (the
// caller tells the screen once it has applied the outcome). `busy` and `notify` belong to
// `model`; they are not touched after the model is gone.
template <typename T, typename Model>
QCoro::Task<ScreenOutcome<T>> screenTask(Model* model, bool& busy, void (Model::*notify)(), QCoro::Task<T> work,
                                         FailureText text)
{
    QPointer<Model> self(model);
    busy = true;
    emit(model->*notify)();
    ScreenOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            outcome.value.emplace();
        } else {
            outcome.value = co_await std::move(work);
        }
    } catch (const SignalingError& refusal) {
        outcome.error = text.refused ? text.refused(refusal) : text.fallback;
    } catch (const std::exception&) {
        outcome.error = text.fallback;
    }
    if (!self) {
        outcome.modelGone = true;
        co_return outcome;
    }
    busy = false;
    co_return outcome;
}

} // namespace tarvelo
