/*
 * Checks what a program learns about itself from the place of its executable: the bundle around
 * it, its versions and an optional address for update manifests. Test bundles are laid out in a
 * temporary home, and forExecutable works from the path to the program inside them. The build
 * number is read from text as a signed decimal, which has its own tests here. The last tests read
 * the system's name and version from os-release text.
 */
#include "platform/MainBundle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/DecimalText.h"
#include "platform/SystemVersion.h"
#include "support/TempHome.h"

namespace qb {
namespace {

// The entries are inserted as raw XML, so the caller supplies complete key and value elements.
std::string infoPlist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleExecutable</key>"
           "<string>Quellbarrow</string>\n" +
           entries + "</dict></plist>\n";
}

// Quellbarrow.app with the given Info.plist entries (none: no Info.plist at all); returns the executable.
std::string makeBundle(const test::TempHome& home, const std::optional<std::string>& entries) {
    if (entries) home.writeFile("Quellbarrow.app/Contents/Info.plist", infoPlist(*entries), 0644);
    return home.writeFile("Quellbarrow.app/Contents/MacOS/Quellbarrow", "#!/bin/sh\n", 0755);
}

TEST(MainBundle, WithoutABundleTheBuildVersionAndNoOverride) {
    test::TempHome home;
    // No .app folder surrounds this path, so the version built into the program is used and the
    // build number is 1.
    const auto plain = MainBundle::forExecutable(home.writeFile("build/quellbarrow", "x", 0755));
    EXPECT_FALSE(plain.bundlePath);
    EXPECT_EQ(plain.shortVersion(), QB_VERSION);
    EXPECT_EQ(plain.buildNumber(), 1);
    EXPECT_FALSE(plain.updateManifestURL());

    // The test binary runs from the build tree.
    const auto& running = MainBundle::current();
    EXPECT_FALSE(running.bundlePath);
    EXPECT_FALSE(running.executablePath.empty());
    EXPECT_EQ(running.shortVersion(), QB_VERSION);
}

TEST(MainBundle, ReadsVersionsAndOverrideFromInfoPlist) {
    test::TempHome home;
    const auto bundle = MainBundle::forExecutable(
        makeBundle(home,
                   "<key>CFBundleShortVersionString</key><string>2.4.0</string>\n"
                   "<key>CFBundleVersion</key><string>+45</string>\n"
                   "<key>QBUpdateManifestURL</key><string>https://mirror.example/d/m.json</string>\n"));
    // The bundle is the folder that holds Contents, found from Contents/MacOS/Quellbarrow upwards.
    EXPECT_EQ(bundle.bundlePath, home.at("Quellbarrow.app"));
    EXPECT_EQ(bundle.shortVersion(), "2.4.0");
    EXPECT_EQ(bundle.buildNumber(), 45);
    EXPECT_EQ(bundle.updateManifestURL(), "https://mirror.example/d/m.json");
}

TEST(MainBundle, DefaultsWhenInfoPlistLacksOrMangles) {
    struct Case {
        std::optional<std::string> entries;
        int64_t build;
    };
    // A negative number is taken as it stands, while "12a" is rejected as a whole and not read as
    // 12. An integer element is not converted to text, so it counts as missing and the default of
    // 1 applies.
    for (const Case& c : {Case{std::nullopt, 1}, Case{"", 1}, Case{"<key>CFBundleVersion</key><string>-3</string>", -3},
                          Case{"<key>CFBundleVersion</key><string>12a</string>", 1},
                          Case{"<key>CFBundleVersion</key><string></string>", 1},
                          Case{"<key>CFBundleVersion</key><integer>9</integer>", 1},
                          Case{"<key>CFBundleShortVersionString</key><integer>3</integer>", 1}}) {
        test::TempHome home;
        const auto bundle = MainBundle::forExecutable(makeBundle(home, c.entries));
        ASSERT_TRUE(bundle.bundlePath);
        // Within a bundle a missing version becomes 1.0.0, unlike the case without a bundle, which
        // reports QB_VERSION.
        EXPECT_EQ(bundle.shortVersion(), "1.0.0") << c.entries.value_or("(no plist)");
        EXPECT_EQ(bundle.buildNumber(), c.build) << c.entries.value_or("(no plist)");
        EXPECT_FALSE(bundle.updateManifestURL());
    }
}

TEST(DecimalText, ParsesOneOptionalSign) {
    EXPECT_EQ(parseSignedDecimal("+7"), 7);
    EXPECT_EQ(parseSignedDecimal("-7"), -7);
    // Leading zeros do not turn the number octal.
    EXPECT_EQ(parseSignedDecimal("007"), 7);
    EXPECT_EQ(parseSignedDecimal("9223372036854775807"), INT64_MAX);
    // 9223372036854775808 is one above the largest value and is refused instead of wrapping round
    // to a negative number. Blanks are not skipped either.
    for (const char* bad : {"", "+", "-", "+-1", "++1", " 1", "1 ", "1.0", "9223372036854775808", "0x10"})
        EXPECT_FALSE(parseSignedDecimal(bad)) << bad;
}

TEST(SystemVersion, ReadsVersionIdOfOsRelease) {
    // A version with a single part gets a second one, so "12" reads as 12.0; 22.04 and 14.6.1 stay
    // as they are.
    EXPECT_EQ(systemVersionFromOsRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12.0");
    EXPECT_EQ(systemVersionFromOsRelease("VERSION_ID=22.04\n"), "22.04");
    EXPECT_EQ(systemVersionFromOsRelease("VERSION_ID='14.6.1'"), "14.6.1");
    // The key has to match from the start of the line, so PRETTY_VERSION_ID does not count as
    // VERSION_ID.
    EXPECT_FALSE(systemVersionFromOsRelease("NAME=sid\nPRETTY_VERSION_ID=3\n"));
    EXPECT_FALSE(systemVersionFromOsRelease("VERSION_ID=\n"));
    // This one depends on the machine running the test and fails where os-release gives no
    // version.
    EXPECT_TRUE(runningSystemVersion());  // Debian 12 has one
}

// The name the update's version error gives the system; "Linux" when os-release names none.
TEST(SystemVersion, ReadsNameOfOsRelease) {
    EXPECT_EQ(systemNameFromOsRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"),
              "Debian GNU/Linux");
    // When a key is repeated the last line wins, as it would if a shell read the file, and single
    // quotes are removed like double ones.
    EXPECT_EQ(systemNameFromOsRelease("NAME=Fedora\nNAME='Fedora Linux'\n"), "Fedora Linux");
    // An empty name is treated like a missing one.
    EXPECT_EQ(systemNameFromOsRelease("ID=debian\nNAME=\n"), "Linux");
    EXPECT_EQ(systemNameFromOsRelease(""), "Linux");
    EXPECT_FALSE(runningSystemName().empty());
}

}  // namespace
}  // namespace qb
