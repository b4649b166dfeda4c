/*
 * Checks the conversion between Unix time, time counted from 2001 and ISO 8601 text, and the short
 * clock text for the local zone. The text form is strict: UTC with a Z and whole seconds.
 */
#include <gtest/gtest.h>

#include "platform/Date.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qb {
namespace {

TEST(DateTest, ReferenceEpochIsFirstOfJanuary2001) {
    EXPECT_EQ(iso8601(Date::fromReference(0)), "2001-01-01T00:00:00Z");
    // From 1970 to 2001 there are 31 years with 8 leap days, 11,323 days of 86,400 seconds.
    EXPECT_EQ(Date::fromUnix(0).sinceReference, -978307200.0);
}

TEST(DateTest, Iso8601DropsFractionsAndRoundTripsWholeSeconds) {
    const Date date = Date::fromUnix(1714566600.75);  // 2024-05-01T12:30:00.75Z
    EXPECT_EQ(iso8601(date), "2024-05-01T12:30:00Z");
    EXPECT_EQ(parseIso8601("2024-05-01T12:30:00Z"), Date::fromUnix(1714566600));
    // Fractions are rounded down, not towards zero: -1.5 becomes -2, which is 23:59:58 and not
    // 23:59:59.
    EXPECT_EQ(iso8601(Date::fromUnix(-1.5)), "1969-12-31T23:59:58Z");
}

TEST(DateTest, Iso8601RejectsOtherForms) {
    // The last entry has the letter O in its year, and 2023 has no 29 February.
    for (const char* text : {"", "2024-05-01", "2024-05-01T12:30:00", "2024-05-01T12:30:00+00:00",
                             "2024-05-01T12:30:00.5Z", "2024-13-01T12:30:00Z", "2023-02-29T00:00:00Z",
                             "2024-05-01 12:30:00Z", "2024-05-01T25:00:00Z", "2O24-05-01T12:30:00Z"}) {
        EXPECT_FALSE(parseIso8601(text).has_value()) << text;
    }
    EXPECT_TRUE(parseIso8601("2024-02-29T00:00:00Z").has_value());
}

TEST(ShortLocalTime, HoursAndMinutesInTheLocalZone) {
    const char* tz = std::getenv("TZ");
    // The copy outlives the setenv below, and the optional keeps an unset variable apart from an
    // empty one.
    const std::optional<std::string> savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
    const char* lc = std::getenv("LC_ALL");
    const std::optional<std::string> savedLc = lc ? std::optional<std::string>(lc) : std::nullopt;
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    // The C library takes over a changed TZ here; the second call does the same for the restored
    // value.
    tzset();
    EXPECT_EQ(shortLocalTime(*parseIso8601("2024-05-01T14:05:59Z")), "14:05");
    EXPECT_EQ(shortLocalTime(*parseIso8601("2024-05-01T00:00:00Z")), "00:00");
    savedTz ? setenv("TZ", savedTz->c_str(), 1) : unsetenv("TZ");
    savedLc ? setenv("LC_ALL", savedLc->c_str(), 1) : unsetenv("LC_ALL");
    tzset();
}

}  // namespace
}  // namespace qb
