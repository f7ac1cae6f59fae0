#pragma once

#include <QCoroTask>

namespace tarvelo {

// "Start and do not wait": runs the task to its end on its own. Its failure is dropped on
// purpose — callers use this only for steps whose outcome shows elsewhere (a service's state,
// the next occasion of a background job).
inline void detach(QCoro::Task<> task)
{
    [](QCoro::Task<> running) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (...) {
        }
    }(std::move(task));
}

} // namespace tarvelo
