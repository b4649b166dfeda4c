/*
 * Converts dates to and from a fixed UTC text form and formats a local time of day for display.
 * Both formatters round down to whole seconds and fall back to a fixed text when the value is not
 * finite or too large. Parsing checks the layout, then the digits and ranges, and last whether the
 * day exists in its month.
 */
#include "platform/Date.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <langinfo.h>
#include <locale.h>
#include <string_view>

namespace qb {

namespace {

bool digits(std::string_view s, size_t pos, size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    out = value;
    return true;
}

}  // namespace

std::string iso8601(Date date) {
    // Rounding down, not toward zero, keeps times before 1970 in the right second: -0.5 becomes
    // -1, that is 23:59:59 on 31 December 1969.
    const double unix = std::floor(date.unixSeconds());
    // The bound also keeps the conversion to time_t defined, which it is not for NaN or a value
    // out of range.
    if (!std::isfinite(unix) || std::fabs(unix) > 1e15) return "1970-01-01T00:00:00Z";
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::optional<Date> parseIso8601(std::string_view s) {
    // The length is tested first, so the fixed positions after it exist.
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        s[19] != 'Z')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) ||
        !digits(s, 14, 2, minute) || !digits(s, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t t = timegm(&tm);
    // timegm carries an impossible day into the next month: 31 April becomes 1 May. Converting
    // back and comparing reveals it.
    std::tm back{};
    gmtime_r(&t, &back);
    if (back.tm_mday != day || back.tm_mon != month - 1) return std::nullopt;  // 31 February and the like
    return Date::fromUnix(static_cast<double>(t));
}

std::string shortLocalTime(Date date) {
    const double unix = std::floor(date.unixSeconds());
    if (!std::isfinite(unix) || std::fabs(unix) > 1e15) return "00:00";
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    localtime_r(&t, &tm);

    // A separate locale object takes the user's settings from the environment without changing the
    // locale of the whole process.
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    const std::string_view format = locale != static_cast<locale_t>(0) ? nl_langinfo_l(T_FMT, locale) : "";
    const auto has = [&](std::string_view directive) { return format.find(directive) != std::string_view::npos; };
    const bool twelveHour = has("%I") || has("%r") || has("%l");
    // The format and the marker text live in the locale object, so both are used or copied before
    // it is freed.
    std::string marker;
    if (twelveHour && locale != static_cast<locale_t>(0))
        marker = nl_langinfo_l(tm.tm_hour < 12 ? AM_STR : PM_STR, locale);
    if (locale != static_cast<locale_t>(0)) freelocale(locale);

    char buffer[64];
    // A locale without AM and PM texts gets the 24-hour form, since a 12-hour time would be
    // ambiguous without them.
    if (twelveHour && !marker.empty()) {
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
        std::snprintf(buffer, sizeof buffer, "%d:%02d %s", hour, tm.tm_min, marker.c_str());
    } else {
        std::snprintf(buffer, sizeof buffer, "%02d:%02d", tm.tm_hour, tm.tm_min);
    }
    return buffer;
}

}  // namespace qb
