/*
 * Turns caller-supplied microsecond timestamps into running totals: gaps between frames become
 * freezes, and arrivals matched to departures become a mean wait.
 */
#include "call/receive_stats.h"

#include <algorithm>

namespace tarvelo {

void FreezeCounter::frame(std::int64_t atUs)
{
    ++_frames;
    if (_last) {
        const std::int64_t interval = atUs - *_last;
        if (!_intervals.empty()) {
            const std::int64_t mean = _intervalSum / std::int64_t(_intervals.size());
            // The mean excludes this interval, so a freeze cannot raise its own threshold. At a 33
            // ms mean the limit is 183 ms; above 75 ms, three times the mean governs.
            if (interval >= std::max(3 * mean, mean + 150'000)) {
                ++_freezes;
                _freezeUs += interval;
            }
        }
        _intervals.push_back(interval);
        _intervalSum += interval;
        if (_intervals.size() > window) {
            _intervalSum -= _intervals.front();
            _intervals.pop_front();
        }
    }
    _last = atUs;
}

void JitterBufferDelay::arrived(quint16 sequence, std::int64_t atUs)
{
    // 1024 divides 65536, so slots stay consecutive when the sequence number wraps.
    _arrivals[sequence % capacity] = {sequence, atUs};
}

void JitterBufferDelay::left(quint16 sequence, std::int64_t atUs)
{
    Arrival& arrival = _arrivals[sequence % capacity];
    if (arrival.atUs < 0 || arrival.sequence != sequence)
        return; // not seen arriving (or long overwritten)
    _waitUs += std::max<std::int64_t>(atUs - arrival.atUs, 0);
    ++_left;
    // Frees the slot, so a repeated departure is not counted twice.
    arrival.atUs = -1;
}

JitterBufferDelay& JitterBufferDelay::operator+=(const JitterBufferDelay& other)
{
    // Only totals merge, which weights the mean by packets.
    _left += other._left;
    _waitUs += other._waitUs;
    return *this;
}

std::optional<double> JitterBufferDelay::meanMs() const
{
    if (_left == 0)
        return std::nullopt;
    return double(_waitUs) / double(_left) / 1000.0;
}

} // namespace tarvelo
