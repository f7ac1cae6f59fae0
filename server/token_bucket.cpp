/*
 * Refills the budget on each call from the time elapsed, so no timer is needed; a refused take
 * spends nothing.
 */
#include "token_bucket.h"

#include <algorithm>

namespace tarvelo::server {

bool TokenBucket::take(double capacity, double perSecond, qint64 now, double count)
{
    // The first use starts with a full budget.
    if (atMs == 0)
        tokens = capacity;
    else
        tokens = std::min(capacity, tokens + double(now - atMs) * perSecond / 1000.0);
    atMs = now;
    if (tokens < count)
        return false;
    tokens -= count;
    return true;
}

} // namespace tarvelo::server
