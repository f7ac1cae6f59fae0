#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo {

// The two clocks of this code base. Wall time is what timestamps on the wire and in stores are
// written in (it may jump when the system clock is set); steady time only measures intervals
// (deadlines, rates, round trips) and never goes back.
inline std::int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline std::int64_t steadyClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline std::int64_t steadyClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// A moment read from the device's clock, to the microsecond. Stored as an instant; shown and
// written as the local wall-clock reading of this device, without a zone:
// "YYYY-MM-DDTHH:MM:SS.mmm", followed by three more digits when the microseconds are not zero.
// Two values compare as instants.
class LocalDateTime {
public:
    using Microseconds = std::chrono::microseconds;

    // The Unix epoch.
    constexpr LocalDateTime() = default;

    static LocalDateTime now();
    static constexpr LocalDateTime fromMicrosecondsSinceEpoch(std::int64_t micros) { return LocalDateTime(micros); }

    // Reads "YYYY-MM-DDTHH:MM[:SS[.fraction]]" ("T", "t" or one space between date and time;
    // "." or "," before the fraction, of which digits past the sixth are dropped), optionally
    // followed by "Z" or an offset "+HH", "+HHMM", "+HH:MM" (or "-"). Without a zone the text is
    // this device's local time; with one, the zone is honoured. Anything else gives nullopt.
    static std::optional<LocalDateTime> fromIso(std::string_view text);

    // The local wall-clock reading in the form above.
    std::string toIso() const;

    constexpr std::int64_t microsecondsSinceEpoch() const { return _micros; }

    constexpr LocalDateTime operator+(Microseconds delta) const { return LocalDateTime(_micros + delta.count()); }
    constexpr LocalDateTime operator-(Microseconds delta) const { return LocalDateTime(_micros - delta.count()); }
    constexpr Microseconds operator-(LocalDateTime other) const { return Microseconds(_micros - other._micros); }

    constexpr bool operator==(const LocalDateTime& other) const { return _micros == other._micros; }
    constexpr bool operator!=(const LocalDateTime& other) const { return _micros != other._micros; }
    constexpr bool operator<(const LocalDateTime& other) const { return _micros < other._micros; }
    constexpr bool operator<=(const LocalDateTime& other) const { return _micros <= other._micros; }
    constexpr bool operator>(const LocalDateTime& other) const { return _micros > other._micros; }
    constexpr bool operator>=(const LocalDateTime& other) const { return _micros >= other._micros; }

private:
    constexpr explicit LocalDateTime(std::int64_t micros) : _micros(micros) {}

    std::int64_t _micros = 0;
};

} // namespace tarvelo
