/*
 * Checks that three record types survive a trip through JSON text and refuse incomplete input. One
 * template does this for each record under both date codings; a second test pins the exact raw
 * texts of the health value.
 */
#include <gtest/gtest.h>

#include "models/AppIdentityReport.h"

namespace qb {
namespace {

template <class R>
void expectRoundTripAndRequiredKeys(const R& record) {
    for (auto coding : {DateCoding::referenceSeconds, DateCoding::iso8601}) {
        const Json json = record.toJson(coding);
        const auto decoded = R::fromJson(*parseJson(compactJson(json)), coding);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, record);
        // Each key that toJson wrote is removed from a fresh copy, one at a time. Erasing from
        // json itself would invalidate the iterator, and the copy keeps the other keys in place,
        // so a failure points to the one missing.
        for (auto it = json.begin(); it != json.end(); ++it) {
            Json spoiled = json;
            spoiled.erase(it.key());
            EXPECT_FALSE(R::fromJson(spoiled, coding)) << "without " << it.key();
        }
    }
}

TEST(AppIdentityReportTest, RecordsRoundTripAndRequireEveryKey) {
    const Date checked = Date::fromUnix(1766300000);  // whole seconds survive ISO-8601
    expectRoundTripAndRequiredKeys(AppIdentityReport{
        "browser.chrome", "Google Chrome", "Google LLC", "globe.americas.fill", "/Applications/Google Chrome.app",
        IdentityHealth::tamperedOrHijacked, CodeSignatureSummary{true, false, false, false, "com.google.Chrome", "X", {}, {}},
        {"EQHXZ8M8AV"}, {"Signature is invalid."}, checked});
    expectRoundTripAndRequiredKeys(CredentialAuditItem{"ssh.dir", "SSH Directory (~/.ssh)", "/home/a/.ssh", false,
                                                       "—", false, true, "Not present on disk"});
    expectRoundTripAndRequiredKeys(PersistenceWatchEntry{"/home/a/.gitconfig", std::string(PersistenceLocation::gitConfigHook),
                                                         "/home/a/.gitconfig", std::string(64, 'f'), checked, true, false});
}

TEST(AppIdentityReportTest, HealthRawValuesAreExact) {
    EXPECT_EQ(fromRawValue<IdentityHealth>("Hijacked / Tampered"), IdentityHealth::tamperedOrHijacked);
    // The enumerator's own name is not its raw value and must not decode.
    EXPECT_EQ(fromRawValue<IdentityHealth>("tamperedOrHijacked"), std::nullopt);
    EXPECT_EQ(fromRawValue<IdentityHealth>("verified"), std::nullopt);
    EXPECT_EQ(localizedTitle(IdentityHealth::notInstalled, ResolvedLanguage::polish), "Niezainstalowano");
    Json json = AppIdentityReport{}.toJson();
    // This health text must make the whole record fail, not fall back to a default.
    json["health"] = "Not installed";
    EXPECT_FALSE(AppIdentityReport::fromJson(json));
}

}  // namespace
}  // namespace qb
