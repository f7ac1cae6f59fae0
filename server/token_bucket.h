#pragma once

#include <QtGlobal>

namespace tarvelo::server {

// A rate budget: `capacity` at once, refilled at `perSecond`.
struct TokenBucket {
    double tokens = 0;
    qint64 atMs = 0;
    bool take(double capacity, double perSecond, qint64 nowMs, double count = 1);
};

} // namespace tarvelo::server
