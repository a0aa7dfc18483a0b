/*
 * Formats the current system time as local text. The UTC offset in now_iso is found by reading the
 * local calendar fields as if they were UTC and subtracting the real epoch seconds, so no
 * platform's own offset field is needed.
 */
#include "collector/core/timestamps.h"

#include <cstdio>
#include <ctime>

namespace tallyfern {

std::tm local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // January and February are counted as the end of the year before, which puts the leap day
    // last: 1970-01-01 is handled as month 10 (from March = 0) of 1969 and comes out as day 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string now_iso() {
    const std::time_t now = std::time(nullptr);
    const std::tm tm = local_time(now);
    const long long local_seconds =
        days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                        static_cast<unsigned>(tm.tm_mday)) *
            86400 +
        tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    // Three hours east of UTC this gives 10800, printed as +03:00. The sign is printed apart from
    // the magnitude, so the division and remainder work on non-negative numbers.
    const long long offset = local_seconds - static_cast<long long>(now);
    const long long magnitude = offset < 0 ? -offset : offset;
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    std::string out(buf, static_cast<std::size_t>(n));
    // Offset seconds are appended when the zone's offset is not a whole number of minutes.
    if (magnitude % 60 != 0) {
        n = std::snprintf(buf, sizeof buf, ":%02lld", magnitude % 60);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string ts() {
    const std::tm tm = local_time(std::time(nullptr));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace tallyfern
