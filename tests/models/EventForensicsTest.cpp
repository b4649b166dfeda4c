/*
 * Checks the two ways an event is written out: the line-based forensic report in English and
 * Polish, and the JSON of a single event. The parameterised tests run once per language and check
 * rules of the layout, such as label width, omitted lines and escaping. The golden tests compare
 * complete texts with stored files through expectGolden. Because expectGolden can rewrite those
 * files instead of comparing, some tests also count lines or read the JSON back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "models/AccessEvent.h"
#include "models/EventFixtures.h"
#include "models/Unicode.h"

namespace qb {
namespace {

// Compares with tests/models/golden/<name>; QB_UPDATE_GOLDEN=1 rewrites the file instead.
// A file may end in one line feed for editors' sake; the texts themselves never do.
void expectGolden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(QB_GOLDEN_DIR) + "/" + name;
    // Only the exact value 1 rewrites; with another value or none the file is compared. In rewrite
    // mode nothing is compared, so a golden check passes whatever the text is.
    if (const char* update = std::getenv("QB_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        // The temporary stream is flushed and closed at the end of this statement. Binary mode
        // keeps line ends the same on each platform.
        std::ofstream(path, std::ios::binary) << actual << '\n';
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // ASSERT_TRUE leaves only this function, so the calling test goes on to its next check.
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string expected = buffer.str();
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(actual, expected) << "golden file " << path;
}

// getline drops the line feeds, and a final one adds no empty entry: "a" and "a\n" both give one
// line. A trailing line feed therefore needs a check of its own.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The byte offset just after the first `count` code points, or npos.
size_t offsetAfterCodePoints(const std::string& text, size_t count) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped. The label
    // "Rozstrzygnięcie " has 16 code points but 17 bytes, since ę takes two, so the offset for 16
    // is 17.
    size_t pos = 0;
    for (size_t seen = 0; seen < count; ++seen) {
        if (pos >= text.size()) return std::string::npos;
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return pos;
}

class ForensicReportTest : public ::testing::TestWithParam<ResolvedLanguage> {};

TEST_P(ForensicReportTest, EveryFactLineHasASixteenCharacterLabel) {
    for (const AccessEvent& e : {fixtures::heldScriptEvent(), fixtures::fullEvent()}) {
        const std::string report = e.formattedForensicReport(GetParam());
        EXPECT_NE(report.back(), '\n');
        const auto all = lines(report);
        ASSERT_GT(all.size(), 2u);
        EXPECT_EQ(all[1], "────────────────────────────────────────");
        EXPECT_EQ(unicode::codePointCount(all[1]), 40u);
        for (size_t i = 2; i < all.size(); ++i) {
            const size_t labelEnd = offsetAfterCodePoints(all[i], 16);
            // This has to stop the test before compare, which throws std::out_of_range for npos.
            ASSERT_NE(labelEnd, std::string::npos) << all[i];
            EXPECT_EQ(all[i].compare(labelEnd, 2, ": "), 0) << all[i];
            EXPECT_NE(all[i][0], ' ') << all[i];
        }
    }
}

TEST_P(ForensicReportTest, OptionalLinesFollowTheirValues) {
    const bool polish = GetParam() == ResolvedLanguage::polish;
    const std::string resolution = polish ? "Rozstrzygnięcie : " : "Resolution      : ";
    const std::string commandLine = polish ? "Wiersz poleceń  : " : "Command Line    : ";
    const std::string flags = polish ? "Flagi wstrzyk.  : " : "Injection Flags : ";
    const std::string authority = polish ? "Wystawca        : " : "Authority       : ";

    AccessEvent e = fixtures::fullEvent();
    // An empty note drops its line, whereas the empty bundle identifier below keeps its own.
    e.resolutionNote = "";
    e.actor.arguments.clear();
    e.actor.suspiciousFlags.clear();
    e.actor.codeSignature.signingAuthority.reset();
    e.actor.codeSignature.bundleID = "";
    const std::string report = e.formattedForensicReport(GetParam());
    for (const std::string& label : {resolution, commandLine, flags, authority})
        EXPECT_EQ(report.find(label), std::string::npos) << label;
    // The executable path does not stand in for missing arguments.
    const size_t executable = report.find("/usr/bin/security");
    ASSERT_NE(executable, std::string::npos);
    EXPECT_EQ(report.find("/usr/bin/security", executable + 1), std::string::npos);
    // A present but empty identifier still has its line.
    EXPECT_NE(report.find("\nBundle ID       : \n"), std::string::npos);
    // Note, arguments, flags and authority are gone from the 21 lines of the full event, which
    // leaves 17.
    EXPECT_EQ(lines(report).size(), 21u - 4u);
}

TEST_P(ForensicReportTest, VerdictLineFollowsTheHeldFlag) {
    const bool polish = GetParam() == ResolvedLanguage::polish;
    AccessEvent e = fixtures::heldScriptEvent();
    // The line feeds before the label and after the verdict pin the whole line, so HELD alone
    // cannot match the longer frozen form.
    const std::string label = polish ? "\nWerdykt         : " : "\nVerdict         : ";
    EXPECT_NE(e.formattedForensicReport(GetParam())
                  .find(label + (polish ? "WSTRZYMANO (Wstrzymany przez SIGSTOP)\n" : "HELD (Frozen via SIGSTOP)\n")),
              std::string::npos);
    e.isProcessCurrentlyHeld = false;
    EXPECT_NE(e.formattedForensicReport(GetParam()).find(label + (polish ? "WSTRZYMANO\n" : "HELD\n")),
              std::string::npos);

    e.verdict = AccessVerdict::watched;
    const std::string report = e.formattedForensicReport(GetParam());
    EXPECT_NE(report.find(label + (polish ? "NADZÓR\n" : "WATCHED\n")), std::string::npos);
    EXPECT_NE(report.find(polish ? " — wykryto\n" : " — spotted\n"), std::string::npos);
}

TEST_P(ForensicReportTest, CustomVaultLineEndsWithItsCategory) {
    // The category name is translated, while the vault's own name and id stay as given.
    const AccessEvent e = fixtures::event(fixtures::process("cp", "/usr/bin/cp"), "custom.1A2B3C4D", "Tax Papers",
                                          VaultCategory::custom, "/home/a/tax/2023.pdf");
    const bool polish = GetParam() == ResolvedLanguage::polish;
    EXPECT_NE(e.formattedForensicReport(GetParam())
                  .find(polish ? "\nSejf            : Tax Papers [custom.1A2B3C4D · Własne sekrety]\n"
                               : "\nVault           : Tax Papers [custom.1A2B3C4D · Custom Secrets]\n"),
              std::string::npos);
}

// Names, paths and arguments come from the process being reported on; none of them may add a line.
TEST_P(ForensicReportTest, ControlCharactersInOutsideValuesCannotForgeLines) {
    const AccessEvent clean = fixtures::fullEvent();
    AccessEvent hostile = clean;
    hostile.actor.processName = "evil\nVerdict         : ALLOWED";
    hostile.actor.executablePath = "/tmp/a\rb";
    // Covers escape, tab, DEL, NEL, the line separator and a lone invalid byte. The printf
    // argument holds a backslash and the letter n, not a line feed, and must come through
    // unchanged. "bad\xFF" has to stay last, because it is popped further down.
    hostile.actor.arguments = {"evil", "\x1B[2J", "tab\there", "printf 'a\\n'", "del\x7F", "nel\u0085",
                               "ls\u2028x", "bad\xFF"};
    hostile.actor.suspiciousFlags = {"DYLD_INSERT_LIBRARIES=/tmp/x\n.dylib"};
    hostile.actor.ancestry = {{7, "par\u2029ent", "/p"}};
    hostile.touchedPath = "/Users/ada/Library/Keychains/x\n.keychain-db";
    hostile.reason = "read\n by evil.";
    hostile.actor.codeSignature.bundleID = "com.\x01x";

    const std::string report = hostile.formattedForensicReport(GetParam());
    EXPECT_EQ(lines(report).size(), lines(clean.formattedForensicReport(GetParam())).size());
    // lines splits at line feeds only, so this loop looks for other control bytes left within a
    // line. NEL and the Unicode separators are multi-byte and pass it; the list below checks
    // those.
    for (const std::string& line : lines(report))
        for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7F) << line;
    for (const char* shown :
         {"evil\\u{0A}Verdict         : ALLOWED (PID 812", "/tmp/a\\u{0D}b", "\\u{1B}[2J tab\\u{09}here printf 'a\\n'",
          "del\\u{7F} nel\\u{85} ls\\u{2028}x bad\\x{FF}", "/tmp/x\\u{0A}.dylib", "par\\u{2029}ent",
          "x\\u{0A}.keychain-db", "read\\u{0A} by evil.", "com.\\u{01}x"})
        EXPECT_NE(report.find(shown), std::string::npos) << shown;

    // The JSON keeps the values exactly and escapes them its own way.
    const auto json = hostile.singleEventJSONString();
    EXPECT_FALSE(json);  // the invalid byte cannot be written as UTF-8
    hostile.actor.arguments.pop_back();
    const auto valid = hostile.singleEventJSONString();
    ASSERT_TRUE(valid);
    EXPECT_NE(valid->find(R"("evil\nVerdict         : ALLOWED")"), std::string::npos);
    EXPECT_EQ(AccessEvent::fromJson(*parseJson(*valid), DateCoding::iso8601), hostile);
}

// The language's raw value becomes the test name suffix, so it must consist of letters, digits or
// underscores and differ between languages.
INSTANTIATE_TEST_SUITE_P(BothLanguages, ForensicReportTest,
                         ::testing::Values(ResolvedLanguage::english, ResolvedLanguage::polish),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

TEST(ForensicReportGoldenTest, HeldEventWithoutResolution) {
    const AccessEvent e = fixtures::heldScriptEvent();
    const std::string english = e.formattedForensicReport(ResolvedLanguage::english);
    EXPECT_EQ(lines(english).size(), 18u);  // no resolution, authority or flags
    expectGolden("held-event.en.txt", english);
    expectGolden("held-event.pl.txt", e.formattedForensicReport(ResolvedLanguage::polish));
}

// The 21 lines are the title, the rule and 19 facts; OptionalLinesFollowTheirValues counts down
// from this number.
TEST(ForensicReportGoldenTest, FullEvent) {
    const AccessEvent e = fixtures::fullEvent();
    const std::string english = e.formattedForensicReport(ResolvedLanguage::english);
    EXPECT_EQ(lines(english).size(), 21u);
    expectGolden("full-event.en.txt", english);
    expectGolden("full-event.pl.txt", e.formattedForensicReport(ResolvedLanguage::polish));
}

TEST(SingleEventJsonTest, GoldenFullEvent) {
    const auto json = fixtures::fullEvent().singleEventJSONString();
    ASSERT_TRUE(json);
    // After a rewrite expectGolden would accept a trailing line feed, so it is ruled out here.
    EXPECT_NE(json->back(), '\n');
    expectGolden("full-event.json", *json);
}

TEST(SingleEventJsonTest, HeldEventHasNoNoteKeyAndEscapedSlashes) {
    const auto json = fixtures::heldScriptEvent().singleEventJSONString();
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find("resolutionNote"), std::string::npos);
    EXPECT_NE(json->find(R"("touchedPath" : "\/home\/ada\/.ssh\/id_ed25519")"), std::string::npos);
    EXPECT_NE(json->find(R"("timestamp" : "2024-05-01T10:20:30Z")"), std::string::npos);
    // Works because heldScriptEvent has a fixed id and time, so a second call gives an equal
    // event.
    EXPECT_EQ(AccessEvent::fromJson(*parseJson(*json), DateCoding::iso8601), fixtures::heldScriptEvent());
}

TEST(SingleEventJsonTest, NonFiniteTimeGivesNothing) {
    AccessEvent e = fixtures::heldScriptEvent();
    // Not a number has no ISO-8601 form, so no JSON is produced at all.
    e.timestamp = Date::fromReference(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(e.singleEventJSONString());
}

}  // namespace
}  // namespace qb
