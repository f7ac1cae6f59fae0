#pragma once
// Runs a server task (store, router) to its end and gives its value; a failure becomes an
// exception that names it, so a test reads like the synchronous code it checks.
#include "support.h"

#include <stdexcept>

namespace testing {

template <typename T>
T run(QCoro::Task<T> task)
{
    auto outcome = await(std::move(task));
    if (!outcome.ok())
        throw std::runtime_error("task failed: " + outcome.otherError);
    return *outcome.value;
}

inline void run(QCoro::Task<> task)
{
    auto outcome = await(std::move(task));
    if (!outcome.ok())
        throw std::runtime_error("task failed: " + outcome.otherError);
}

} // namespace testing
