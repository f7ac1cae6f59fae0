/*
 * Converts between ISO 8601 text and a count of microseconds since 1970-01-01 UTC. fromIso walks
 * the text with a Reader, checks the field ranges, then takes one of two paths: text without an
 * offset is local time and goes through mktime, text with one is computed by daysFromCivil. toIso
 * writes local time without an offset, so its output takes the first path when read back.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>

namespace tarvelo {

namespace {

constexpr std::int64_t microsPerSecond = 1'000'000;

// Days from 1970-01-01 to the given proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // January and February count as the end of the previous year, which puts the leap day last.
    year -= month <= 2;
    // Rounds down for negative years too: January of year 0 becomes year -1, which belongs to era
    // -1.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01 the era is 4 and dayOfEra is 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + std::int64_t(dayOfEra) - 719468;
}

constexpr bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int daysInMonth(int year, int month)
{
    // month must be 1 to 12, as it indexes the table; fromIso tests that first.
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// A small cursor over the text being parsed.
struct Reader {
    std::string_view text;
    size_t at = 0;

    bool done() const { return at == text.size(); }
    bool peek(char c) const { return at < text.size() && text[at] == c; }
    // Moves on only when the character matches, so alternatives can be tried one after another.
    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++at;
        return true;
    }
    bool digit() const { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }
    // Exactly `count` decimal digits.
    bool number(int count, int& out)
    {
        out = 0;
        for (int i = 0; i < count; ++i) {
            if (!digit())
                return false;
            out = out * 10 + (text[at++] - '0');
        }
        return true;
    }
};

} // namespace

LocalDateTime LocalDateTime::now()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return LocalDateTime(std::chrono::duration_cast<Microseconds>(sinceEpoch).count());
}

std::optional<LocalDateTime> LocalDateTime::fromIso(std::string_view text)
{
    Reader in{text};
    int year, month, day, hour, minute, second = 0;
    if (!in.number(4, year) || !in.take('-') || !in.number(2, month) || !in.take('-') || !in.number(2, day))
        return std::nullopt;
    if (!in.take('T') && !in.take('t') && !in.take(' '))
        return std::nullopt;
    if (!in.number(2, hour) || !in.take(':') || !in.number(2, minute))
        return std::nullopt;
    std::int64_t fraction = 0; // microseconds
    if (in.take(':')) {
        if (!in.number(2, second))
            return std::nullopt;
        if (in.take('.') || in.take(',')) {
            if (!in.digit())
                return std::nullopt;
            // Each digit is worth a tenth of the one before: ".5" gives 500000. After six digits
            // scale is 0, so further digits are read but add nothing.
            std::int64_t scale = 100'000;
            while (in.digit()) {
                fraction += (in.text[in.at++] - '0') * scale;
                scale /= 10;
            }
        }
    }
    // The month test must come before daysInMonth. A leap second written as 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59
        || second > 59)
        return std::nullopt;

    if (in.done()) {
        // Local wall-clock time of this device; the C library knows its zone rules.
        std::tm parts{};
        parts.tm_year = year - 1900;
        parts.tm_mon = month - 1;
        parts.tm_mday = day;
        parts.tm_hour = hour;
        parts.tm_min = minute;
        parts.tm_sec = second;
        // A negative value lets mktime decide whether daylight saving time applies on that date.
        parts.tm_isdst = -1;
        const std::time_t seconds = std::mktime(&parts);
        if (seconds == std::time_t(-1) && parts.tm_year != 69)
            return std::nullopt;
        return LocalDateTime(std::int64_t(seconds) * microsPerSecond + fraction);
    }

    int offsetSeconds = 0;
    if (in.take('Z') || in.take('z')) {
    } else if (in.peek('+') || in.peek('-')) {
        const int sign = in.take('-') ? -1 : (in.take('+'), 1);
        int offsetHours, offsetMinutes = 0;
        if (!in.number(2, offsetHours))
            return std::nullopt;
        // Minutes and their colon are optional: "+05:30" and "+0530" both give 19800 seconds,
        // "-03" gives -10800.
        if (!in.done()) {
            in.take(':');
            if (!in.number(2, offsetMinutes))
                return std::nullopt;
        }
        if (offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    if (!in.done())
        return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00 at +03:00 is 09:00 UTC.
    const std::int64_t seconds = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600
        + minute * 60 + second - offsetSeconds;
    return LocalDateTime(seconds * microsPerSecond + fraction);
}

std::string LocalDateTime::toIso() const
{
    std::int64_t seconds = _micros / microsPerSecond;
    std::int64_t micros = _micros % microsPerSecond;
    // Division truncates towards zero, so times before 1970 need a borrow: -1 microsecond becomes
    // second -1 with 999999 microseconds, not second 0 with a negative fraction.
    if (micros < 0) {
        micros += microsPerSecond;
        --seconds;
    }
    const std::time_t clock = std::time_t(seconds);
    std::tm parts{};
    localtime_r(&clock, &parts);
    char buffer[48];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.tm_year + 1900,
                               parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                               int(micros / 1000));
    // The last three digits appear only when they are not all zero: 120000 microseconds end in
    // ".120", 123456 in ".123456".
    if (micros % 1000 != 0)
        length += std::snprintf(buffer + length, sizeof buffer - size_t(length), "%03d", int(micros % 1000));
    return std::string(buffer, size_t(length));
}

} // namespace tarvelo
