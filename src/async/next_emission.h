#pragma once

// Waiting for a signal inside a coroutine.
//
// QCoro 0.8's qCoro(object, signal) connects with a queued connection and disconnects only when
// the first queued call runs; a signal emitted twice before that leaves a second queued call that
// runs after the waiter is gone (use after free, seen with ActiveCall::changed). nextEmission
// takes the first emission only and resumes the waiter from a fresh event, outside the emission.
#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

namespace tarvelo {

namespace detail {

struct EmissionState {
    std::coroutine_handle<> waiter;
    QMetaObject::Connection emitted;
    QMetaObject::Connection destroyed;
    bool fired = false;
    bool bySignal = false;

    static void fire(const std::shared_ptr<EmissionState>& state, bool bySignal)
    {
        if (state->fired)
            return;
        state->fired = true;
        state->bySignal = bySignal;
        QObject::disconnect(state->emitted);
        QObject::disconnect(state->destroyed);
        QTimer::singleShot(0, [state] { state->waiter.resume(); });
    }
};

template <typename Object, typename Signal>
struct EmissionAwaiter {
    Object* object;
    Signal signal;
    std::optional<std::chrono::milliseconds> timeout;
    std::shared_ptr<EmissionState> state = std::make_shared<EmissionState>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        state->waiter = waiter;
        std::weak_ptr<EmissionState> weak = state;
        state->emitted = QObject::connect(object, signal, object, [weak](auto&&...) {
            if (auto s = weak.lock())
                EmissionState::fire(s, true);
        });
        state->destroyed = QObject::connect(object, &QObject::destroyed, [weak] {
            if (auto s = weak.lock())
                EmissionState::fire(s, false);
        });
        if (timeout) {
            QTimer::singleShot(*timeout, [weak] {
                if (auto s = weak.lock())
                    EmissionState::fire(s, false);
            });
        }
    }
    // True when the signal came, false after the time-out or the object's end.
    bool await_resume() const noexcept { return state->bySignal; }
};

} // namespace detail

// The next emission of the signal (its arguments are not kept).
template <typename Object, typename Signal>
detail::EmissionAwaiter<Object, Signal> nextEmission(Object* object, Signal signal,
                                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt)
{
    return {object, signal, timeout};
}

} // namespace tarvelo
