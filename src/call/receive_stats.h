#pragma once

// What the peer's streams look like where they are played: decoded frames and freezes of the
// picture (the W3C freezeCount rule), concealed audio, and how long packets wait in the jitter
// buffer. Thread: the meters are fed on GStreamer's streaming threads and read on the engine's
// (UI) thread; each is guarded by its owner's mutex, none locks on its own.
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace tarvelo {

// Freezes of a picture, by the W3C rule: a frame that comes at least
// max(3 × the mean frame interval, the mean + 150 ms) after the one before (the mean over the
// last 30 intervals) ends a freeze that lasted that long.
class FreezeCounter {
public:
    // A frame shown at `atUs` (a steady clock).
    void frame(std::int64_t atUs);
    quint64 frames() const { return _frames; }
    quint64 freezes() const { return _freezes; }
    double freezeMs() const { return _freezeUs / 1000.0; }

private:
    static constexpr std::size_t window = 30;
    quint64 _frames = 0;
    quint64 _freezes = 0;
    std::int64_t _freezeUs = 0;
    std::optional<std::int64_t> _last;
    std::deque<std::int64_t> _intervals;
    std::int64_t _intervalSum = 0;
};

// The time RTP packets spend in a jitter buffer: each packet's arrival against its departure,
// by sequence number, averaged over all that left (lost ones never leave).
class JitterBufferDelay {
public:
    void arrived(quint16 sequence, std::int64_t atUs);
    void left(quint16 sequence, std::int64_t atUs);
    // The mean wait, in milliseconds; none before the first packet left.
    std::optional<double> meanMs() const;
    // Another stream's waits added to these (for a mean over several).
    JitterBufferDelay& operator+=(const JitterBufferDelay& other);

private:
    // Packets in flight by sequence number: far more than a jitter buffer holds at call rates.
    static constexpr std::size_t capacity = 1024;
    struct Arrival {
        quint16 sequence = 0;
        std::int64_t atUs = -1;
    };
    std::array<Arrival, capacity> _arrivals{};
    quint64 _left = 0;
    std::int64_t _waitUs = 0;
};

// The meters of one peer connection's received streams, for its streaming threads. A jitter
// buffer knows its stream only by SSRC; the remote branches tell which SSRCs are video.
struct ReceiveMeters {
    std::mutex mutex;
    FreezeCounter pictures;
    std::int64_t concealedAudioUs = 0;
    std::map<quint32, JitterBufferDelay> waits; // by SSRC
    std::map<quint32, bool> video;              // by SSRC: a video stream's
};

} // namespace tarvelo
