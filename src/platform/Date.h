#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// A point in wall time, kept as seconds since 1 January 2001 00:00:00 UTC:
// the configuration file stores exactly this number, so it round-trips bit for bit.
struct Date {
    static constexpr double kUnixOffset = 978307200.0;

    double sinceReference = 0;

    static Date fromReference(double seconds) { return Date{seconds}; }
    static Date fromUnix(double seconds) { return Date{seconds - kUnixOffset}; }
    double unixSeconds() const { return sinceReference + kUnixOffset; }
    Date adding(double seconds) const { return Date{sinceReference + seconds}; }
    double secondsSince(Date earlier) const { return sinceReference - earlier.sinceReference; }

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

// "2024-05-01T12:30:00Z": whole seconds (fractions dropped), UTC.
std::string iso8601(Date date);
// Accepts exactly the form iso8601() writes; anything else gives nothing.
std::optional<Date> parseIso8601(std::string_view text);
// The time of day without the date in the short style of the user's time locale (LC_ALL,
// LC_TIME, LANG) and local time zone: "14:05", or "2:05 PM" where the locale counts 12 hours.
std::string shortLocalTime(Date date);

}  // namespace qb
