/*
 * Tests the rules an update manifest passes through, from raw text to the decision whether it
 * offers something newer. Versions and JSON decoding are tested on their own first, because the
 * validation tests build on both. The ManifestValidation fixture then starts from one valid
 * manifest, changes a few fields and hands the text to the manager, which either throws an
 * AutoUpdateError or returns the accepted manifest with its isNewer flag. Errors are compared as
 * values, message included, so a changed wording or a changed order of checks fails here. The last
 * tests cover the host rule shared by endpoints and redirects, and the policy constants.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/JsonCoding.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateManager.h"
#include "services/AutoUpdateSecurityPolicy.h"
#include "services/PinnedHTTPSRedirectDelegate.h"
#include "services/SemanticVersion.h"
#include "services/UpdateManifest.h"

namespace qb {
namespace {

using Case = AutoUpdateError::Case;

TEST(SemanticVersion, ParsesTheAcceptedForms) {
    struct Row {
        const char* text;
        std::optional<SemanticVersion> expected;
    };
    for (const Row& r :
         {Row{"1.2", SemanticVersion{1, 2, 0}}, Row{"v2.0.1-beta.3", SemanticVersion{2, 0, 1}},
          Row{" \t3.4.5\n", SemanticVersion{3, 4, 5}}, Row{"V1.0", SemanticVersion{1, 0, 0}},
          Row{"+1.+2.3", SemanticVersion{1, 2, 3}}, Row{"1.2-", SemanticVersion{1, 2, 0}}, Row{"1", std::nullopt},
          Row{"1.2.3.4", std::nullopt}, Row{"1..2", std::nullopt}, Row{"1.x", std::nullopt}, Row{"", std::nullopt},
          Row{"-1.2", std::nullopt}, Row{"vv1.2", std::nullopt}, Row{"1.2.", std::nullopt}, Row{"1. 2", std::nullopt},
          Row{"1.99999999999999999999", std::nullopt}}) {
        // Both sides are optionals, so one comparison covers the refused rows too: nullopt equals
        // only nullopt.
        EXPECT_EQ(SemanticVersion::parse(r.text), r.expected) << "'" << r.text << "'";
    }
    EXPECT_EQ(SemanticVersion::parse("14.0")->description(), "14.0.0");
    EXPECT_LT(*SemanticVersion::parse("1.9.9"), *SemanticVersion::parse("2.0.0"));
    // Parts compare as numbers. As text, "10" would sort before "2" and 1.10.0 would look older
    // than 1.2.9.
    EXPECT_LT(*SemanticVersion::parse("1.2.9"), *SemanticVersion::parse("1.10.0"));
    EXPECT_GE(*SemanticVersion::parse("1.2"), *SemanticVersion::parse("1.2.0"));
}

TEST(UpdateManifest, StrictJsonCoding) {
    // The size does not fit in 32 bits, the null stands for an absent optional field, and the
    // unknown key must be ignored.
    const auto json =
        parseJson(R"({"schemaVersion":1,"version":"2.0.0","buildNumber":null,"downloadURL":"https://h/x.dmg",
                                    "sha256":"ab","sizeBytes":9000000000,"releaseNotes":"n","extra":[1]})");
    const auto manifest = UpdateManifest::fromJson(*json);
    ASSERT_TRUE(manifest);
    EXPECT_FALSE(manifest->buildNumber);
    EXPECT_EQ(manifest->sizeBytes, 9000000000);
    EXPECT_EQ(manifest->releaseNotes, "n");
    // The unknown key and the null were not kept, so encoding and decoding again still gives an
    // equal manifest.
    EXPECT_EQ(UpdateManifest::fromJson(manifest->toJson()), manifest);
    EXPECT_FALSE(manifest->toJson().contains("buildNumber"));

    // Each text is valid JSON with one fault: a required key missing or null, a wrong type, or an
    // array at the top. An optional field may be null, as above, but a wrong type in it still
    // refuses the whole manifest.
    for (const char* bad :
         {R"({"version":"2.0.0","downloadURL":"u","sha256":"s"})",
          R"({"schemaVersion":"1","version":"2.0.0","downloadURL":"u","sha256":"s"})",
          R"({"schemaVersion":1.5,"version":"2.0.0","downloadURL":"u","sha256":"s"})",
          R"({"schemaVersion":1,"version":2,"downloadURL":"u","sha256":"s"})",
          R"({"schemaVersion":1,"version":"2.0.0","downloadURL":"u","sha256":null})",
          R"({"schemaVersion":1,"version":"2.0.0","downloadURL":"u","sha256":"s","buildNumber":"4"})",
          R"({"schemaVersion":1,"version":"2.0.0","downloadURL":"u","sha256":"s","teamIdentifier":7})", R"([1])"}) {
        const auto value = parseJson(bad);
        // Parsing has to succeed first, so that the refusal below comes from decoding and not from
        // broken syntax.
        ASSERT_TRUE(value) << bad;
        EXPECT_FALSE(UpdateManifest::fromJson(*value)) << bad;
        EXPECT_FALSE(UpdateManifest::decodingFailure(*value).empty());
    }
    EXPECT_EQ(UpdateManifest::decodingFailure(*parseJson(R"({"schemaVersion":1,"version":"1.0","downloadURL":"u"})")),
              "No value for the required key 'sha256'.");
}

class ManifestValidation : public ::testing::Test {
protected:
    const std::string digest = std::string(64, 'a');
    AutoUpdateManager manager{"https://updates.example/d/quellbarrow-latest.json",
                              std::set<std::string>{"updates.example"}, "/nonexistent/staging"};
    // The installed system that the minimumSystemVersion cases are measured against: 15.0 is above
    // it, 14.6.1 exactly equal.
    SemanticVersion os{14, 6, 1};
    static constexpr const char* kSystem = "Debian GNU/Linux";

    // Applies the change to a complete, valid manifest, so a refusal can be traced to the fields
    // the test touched. An empty function is skipped, since calling one would throw
    // std::bad_function_call.
    std::string manifestText(const std::function<void(Json&)>& change = {}) const {
        Json m = {{"schemaVersion", 1},
                  {"version", "2.0.0"},
                  {"downloadURL", "https://updates.example/files/Quellbarrow-2.0.0.dmg"},
                  {"sha256", digest}};
        if (change) change(m);
        return m.dump();
    }

    // Turns the thrown error into a value that the tables can compare. Other exception types are
    // not caught and fail the test by themselves.
    AutoUpdateError failure(const std::string& data, const std::string& current = "1.9.9", int64_t build = 1) {
        try {
            manager.parseAndValidateManifest(data, current, build, os, kSystem);
        } catch (const AutoUpdateError& e) {
            return e;
        }
        ADD_FAILURE() << "accepted: " << data;
        // ADD_FAILURE does not leave the function, so something must be returned. No test expects
        // this kind from failure(), so it cannot pass for a match.
        return AutoUpdateError::appBundleNotFoundInDMG();
    }
};

// The order is payload size, JSON, decoding, versions, identifiers, digest, URL, file type,
// announced size and required system. Several rows break two rules at once and expect the earlier
// one to be reported; reordering the checks breaks those rows.
TEST_F(ManifestValidation, ChecksInOrder) {
    struct Row {
        std::string data;
        AutoUpdateError expected;
    };
    const std::vector<Row> rows = {
        {"", AutoUpdateError::invalidManifest("Manifest payload size (0 bytes) is invalid.")},
        {std::string(65537, ' '), AutoUpdateError::invalidManifest("Manifest payload size (65537 bytes) is invalid.")},
        {"{not json", AutoUpdateError::invalidManifest("The data couldn't be read because it isn't valid JSON.")},
        // Deep nesting within the bound neither overflows the stack nor decodes.
        {std::string(65536, '['),
         AutoUpdateError::invalidManifest("The data couldn't be read because it isn't valid JSON.")},
        {std::string(32768, '[') + std::string(32768, ']'),
         AutoUpdateError::invalidManifest("The data couldn't be read because it isn't a JSON object.")},
        // A missing digest fails decoding, not the digest check.
        {manifestText([](Json& m) { m.erase("sha256"); }),
         AutoUpdateError::invalidManifest("No value for the required key 'sha256'.")},
        // Decoding comes before the version: a bad version and a missing key report the key.
        {manifestText([](Json& m) {
             // "2" would fail as a version too, having just one number, but decoding has to
             // complete before versions are read.
             m["version"] = "2";
             m.erase("downloadURL");
         }),
         AutoUpdateError::invalidManifest("No value for the required key 'downloadURL'.")},
        {manifestText([](Json& m) {
             m["version"] = "two";
             m["bundleIdentifier"] = "x";
         }),
         AutoUpdateError::invalidManifest("Malformed semantic version 'two'.")},
        {manifestText([](Json& m) { m["bundleIdentifier"] = "pro.quellbarrow.other"; }),
         AutoUpdateError::invalidManifest("Unexpected bundleIdentifier 'pro.quellbarrow.other'.")},
        {manifestText([](Json& m) {
             m["teamIdentifier"] = "AAAAAAAAAA";
             m["sha256"] = "short";
         }),
         AutoUpdateError::invalidManifest("Unexpected teamIdentifier 'AAAAAAAAAA'.")},
        {manifestText([](Json& m) {
             // The length is right at 64, so only the final g, which is no hex digit, refuses it.
             // The http address would fail too, but later.
             m["sha256"] = std::string(63, 'a') + "g";
             m["downloadURL"] = "http://updates.example/x.dmg";
         }),
         AutoUpdateError::invalidManifest("Manifest sha256 must be a 64-character hex digest.")},
        {manifestText([](Json& m) { m["sha256"] = std::string(65, 'a'); }),
         AutoUpdateError::invalidManifest("Manifest sha256 must be a 64-character hex digest.")},
        {manifestText([](Json& m) { m["downloadURL"] = "not a url"; }),
         AutoUpdateError::invalidManifest("Malformed downloadURL.")},
        {manifestText([](Json& m) {
             // Plain http, a .zip name and a size of 0 are all refused on their own. The scheme is
             // checked first, and the error carries the full address.
             m["downloadURL"] = "http://updates.example/x.zip";
             m["sizeBytes"] = 0;
         }),
         AutoUpdateError::insecureTransport("http://updates.example/x.zip")},
        {manifestText([](Json& m) { m["downloadURL"] = "https://Evil.Example/x.dmg"; }),
         AutoUpdateError::untrustedDownloadHost("Evil.Example")},
        {manifestText([](Json& m) {
             // The path ends in .zip and only the query ends in .dmg, so the file type must be
             // read from the path.
             m["downloadURL"] = "https://updates.example/x.zip?f=.dmg";
             m["sizeBytes"] = 0;
         }),
         AutoUpdateError::invalidManifest("Update downloadURL must point to a signed update archive.")},
        {manifestText([](Json& m) {
             // One byte above the cap of 209,715,200. The system requirement would fail as well,
             // but it is checked last.
             m["sizeBytes"] = 209715201;
             m["minimumSystemVersion"] = "99.0";
         }),
         AutoUpdateError::downloadSizeExceeded(209715201)},
        {manifestText([](Json& m) { m["sizeBytes"] = 0; }), AutoUpdateError::downloadSizeExceeded(0)},
        {manifestText([](Json& m) { m["sizeBytes"] = -5; }), AutoUpdateError::downloadSizeExceeded(-5)},
        {manifestText([](Json& m) { m["minimumSystemVersion"] = "15.0"; }),
         AutoUpdateError::incompatibleSystemVersion(kSystem, "15.0.0", "14.6.1")},
    };
    // Rows hold up to 65,537 bytes, so a failure prints just the first 200.
    for (const auto& r : rows) EXPECT_EQ(failure(r.data), r.expected) << r.data.substr(0, 200);

    // The installed version is checked after the remote one, before the identifiers.
    EXPECT_EQ(failure(manifestText([](Json& m) { m["bundleIdentifier"] = "x"; }), "1"),
              AutoUpdateError::invalidManifest("Malformed installed version '1'."));
    EXPECT_EQ(failure(manifestText(), "one"), AutoUpdateError::invalidManifest("Malformed installed version 'one'."));
}

TEST_F(ManifestValidation, AcceptsTheEdgesAndNormalisesTheDigest) {
    // Exactly 65,536 bytes (padded with trailing blanks) is decoded.
    std::string padded = manifestText();
    // JSON allows blanks after the value, so padding reaches the limit without changing the
    // content. One more byte is refused in ChecksInOrder.
    padded.resize(65536, ' ');
    EXPECT_TRUE(manager.parseAndValidateManifest(padded, "1.9.9", 1, os, kSystem).isNewer);

    const std::string upper(64, 'A');
    // These fields are accepted at their edges: a digest in capitals with blanks around it, a host
    // and extension in capitals, a query after the extension, and a size exactly at the cap.
    const auto accepted = manager.parseAndValidateManifest(manifestText([&](Json& m) {
                                                               m["sha256"] = " " + upper + "\n";
                                                               m["downloadURL"] = "https://UPDATES.example/a/B.DMG?x=1";
                                                               m["sizeBytes"] = 209715200;
                                                               m["minimumSystemVersion"] = "14";
                                                               m["bundleIdentifier"] = "pro.quellbarrow.macos";
                                                               m["teamIdentifier"] = "WQ3ZX9RM2P";
                                                           }),
                                                           "1.9.9", 1, os, kSystem);
    // The digest comes back trimmed and in lower case, while the address keeps its spelling.
    EXPECT_EQ(accepted.manifest.sha256, std::string(64, 'a'));
    EXPECT_EQ(accepted.manifest.downloadURL, "https://UPDATES.example/a/B.DMG?x=1");
    EXPECT_EQ(accepted.manifest.sizeBytes, 209715200);

    // A minimum that does not parse as a version, such as "14" with its single number, does not
    // block the update. An equal version passes because the bound is inclusive.
    for (const char* minimum : {"", "14", "14.6.1", "junk"})
        EXPECT_NO_THROW(manager.parseAndValidateManifest(
            manifestText([&](Json& m) { m["minimumSystemVersion"] = minimum; }), "1.9.9", 1, os, kSystem))
            << minimum;
}

TEST_F(ManifestValidation, NewerByVersionThenBuild) {
    struct Row {
        const char* version;
        std::optional<int64_t> build;
        const char* current;
        int64_t currentBuild;
        bool newer;
    };
    // The build counts only when the versions are equal. 1.2.0 build 45 beats 1.2 build 44, but
    // 1.1.9 build 99 loses to 1.2 build 1. Without a build in the manifest, an equal version is
    // not newer. "v1.2.0-rc1" compares as 1.2.0, so its build 2 beats 1.
    for (const Row& r : {Row{"2.0.0", std::nullopt, "1.9.9", 1, true}, Row{"1.2.0", 45, "1.2", 44, true},
                         Row{"1.2.0", 45, "1.2", 45, false}, Row{"1.2.0", std::nullopt, "1.2", 44, false},
                         Row{"1.1.9", 99, "1.2", 1, false}, Row{"v1.2.0-rc1", 2, "1.2.0", 1, true}}) {
        const auto data = manifestText([&](Json& m) {
            m["version"] = r.version;
            // The key is left out when the row has no build, which tests an absent field rather
            // than a zero.
            if (r.build) m["buildNumber"] = *r.build;
        });
        EXPECT_EQ(manager.parseAndValidateManifest(data, r.current, r.currentBuild, os, kSystem).isNewer, r.newer)
            << r.version << " vs " << r.current;
    }
}

TEST(EndpointRule, HttpsOnAPinnedHost) {
    // The host is given in mixed case on purpose: the manager stores it in lower case, and later
    // comparisons ignore case.
    AutoUpdateManager manager{"https://pinned.example/m.json", std::set<std::string>{"Pinned.Example"}, "/x"};
    EXPECT_EQ(manager.allowedHosts(), (std::set<std::string>{"pinned.example"}));
    EXPECT_NO_THROW(manager.validateEndpointURL("https://PINNED.example/a.dmg"));
    // Neither the port nor the case of the scheme affects the match.
    EXPECT_NO_THROW(manager.validateEndpointURL("HTTPS://pinned.example:8443/a"));

    const auto failure = [&](const std::string& url) -> std::optional<AutoUpdateError> {
        try {
            manager.validateEndpointURL(url);
        } catch (const AutoUpdateError& e) {
            return e;
        }
        return std::nullopt;
    };
    EXPECT_EQ(failure("http://pinned.example/a"), AutoUpdateError::insecureTransport("http://pinned.example/a"));
    EXPECT_EQ(failure("ftp://pinned.example/a"), AutoUpdateError::insecureTransport("ftp://pinned.example/a"));
    // Without a scheme the address cannot be https, so it is reported as a transport error.
    EXPECT_EQ(failure("/relative/a.dmg"), AutoUpdateError::insecureTransport("/relative/a.dmg"));
    EXPECT_EQ(failure("https://Other.Example/a"), AutoUpdateError::untrustedDownloadHost("Other.Example"));
    // The whole host has to match; beginning with a pinned name is not enough.
    EXPECT_EQ(failure("https://pinned.example.evil/a"), AutoUpdateError::untrustedDownloadHost("pinned.example.evil"));
    // The part before the @ is user information, so the host checked and reported is
    // other.example.
    EXPECT_EQ(failure("https://user@other.example/a"), AutoUpdateError::untrustedDownloadHost("other.example"));

    // The same rule applied to redirects, answered with a bool instead of an exception. Text that
    // is no address at all gives false.
    const PinnedHTTPSRedirectDelegate redirects({"pinned.example"});
    EXPECT_TRUE(redirects.allowsRedirect("https://pinned.example/elsewhere"));
    EXPECT_TRUE(redirects.allowsRedirect("https://PINNED.EXAMPLE/elsewhere"));
    EXPECT_FALSE(redirects.allowsRedirect("http://pinned.example/elsewhere"));
    EXPECT_FALSE(redirects.allowsRedirect("https://other.example/"));
    EXPECT_FALSE(redirects.allowsRedirect("https://pinned.example@other.example/"));
    EXPECT_FALSE(redirects.allowsRedirect(""));
    EXPECT_FALSE(redirects.allowsRedirect("garbage"));
}

TEST(AutoUpdateSecurityPolicy, Constants) {
    using namespace AutoUpdateSecurityPolicy;
    EXPECT_EQ(pinnedAllowedHosts(), (std::set<std::string>{updateHost()}));
    EXPECT_EQ(defaultManifestURL(), "https://" + updateHost() + "/d/quellbarrow-latest.json");
    // Compared character for character, spaces and comments included, with the adjacent literals
    // joined into one string.
    EXPECT_EQ(pinnedDeveloperIDRequirementString(),
              "anchor apple generic and identifier \"pro.quellbarrow.macos\" and certificate "
              "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] "
              "/* exists */ and certificate leaf[subject.OU] = \"WQ3ZX9RM2P\"");
    // The manifest cap is 64 * 1024 bytes, the image cap 200 * 1024 * 1024 bytes, and the check
    // interval 6 * 3600 seconds. The edge cases in the tests above repeat the first two as
    // literals, so change them together.
    EXPECT_EQ(maxManifestBytes, 65536);
    EXPECT_EQ(maxDMGBytes, 209715200);
    EXPECT_EQ(periodicCheckIntervalSeconds, 21600.0);
}

}  // namespace
}  // namespace qb
