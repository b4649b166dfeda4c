/*
 * Checks how an access log, newest event first, is folded into display rows. Routine allowed
 * events with the same key become one folder, while an event that is not routine keeps its own row
 * and ends the run. The builders below feed AccessLogGrouping::group, and shape turns the
 * resulting rows into strings for comparison. Later tests check the folder's own texts, plural
 * forms and file preview, partly on groups put together by hand. The tests share no state.
 */
#include <gtest/gtest.h>

#include "models/AccessLogGrouping.h"
#include "models/EventFixtures.h"

namespace qb {
namespace {

using fixtures::process;

// Starts out routine: allowed, with no resolution note and not held, so a test can spoil one fact
// at a time. Executable path and signature stay the same whatever name is passed.
AccessEvent chromeOwner(const std::string& name = "Google Chrome", std::string path = "/c/Default/Cookies") {
    AccessEvent e = fixtures::event(process(name, "/opt/google/chrome/chrome"), "browser.chrome", "Google Chrome",
                                    VaultCategory::browser, std::move(path));
    e.actor.codeSignature.isSigned = true;
    e.actor.codeSignature.isValid = true;
    e.actor.codeSignature.teamID = "EQHXZ8M8AV";
    return e;
}

// Has the same ownerAccess kind as chromeOwner, yet FolderKeys expects a key built from the
// process, so different names here mean different folders. No signature is set, which the
// subtitles show as Unsigned.
AccessEvent sshBy(const std::string& name) {
    return fixtures::event(process(name, "/usr/bin/" + name), "shell.ssh", "SSH Keys (.ssh)",
                           VaultCategory::shellCredential, "/home/a/.ssh/id_ed25519");
}

AccessEvent heldCurl() {
    AccessEvent e = fixtures::event(process("curl", "/usr/bin/curl"), "browser.chrome", "Google Chrome",
                                    VaultCategory::browser, "/c/Default/Login Data", AccessVerdict::held,
                                    ThreatKind::unauthorizedVaultAccess);
    e.isProcessCurrentlyHeld = true;
    return e;
}

// Each row as "event:<process>" or "folder:<key>x<count>", to compare whole sequences at once.
std::vector<std::string> shape(const std::vector<AccessLogDisplayItem>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        if (row.isSingle()) {
            out.push_back("event:" + row.event().actor.processName);
        } else {
            const auto& g = row.group();
            // A folder id is the key, a hyphen and a 36-character UUID, so cutting 37 characters
            // leaves the key: of the 57 in an "owner:browser.chrome" id, the first 20 remain. The
            // UUID is random here and could not be written into an expected row.
            out.push_back("folder:" + g.id.substr(0, g.id.size() - 37) + "x" + std::to_string(g.events.size()));
        }
    }
    return out;
}

TEST(AccessLogGroupingTest, RoutineEvents) {
    AccessEvent e = chromeOwner();
    EXPECT_TRUE(AccessLogGrouping::isGroupableRoutineAllowedEvent(e));
    // A note that is present but empty still counts as a resolution, so presence decides, not
    // text.
    e.resolutionNote = "";
    EXPECT_FALSE(AccessLogGrouping::isGroupableRoutineAllowedEvent(e));
    e = chromeOwner();
    e.isProcessCurrentlyHeld = true;
    EXPECT_FALSE(AccessLogGrouping::isGroupableRoutineAllowedEvent(e));
    // The held flag stays false here, so the verdict alone must turn the event down.
    for (AccessVerdict verdict : {AccessVerdict::held, AccessVerdict::stopped, AccessVerdict::watched}) {
        e = chromeOwner();
        e.verdict = verdict;
        EXPECT_FALSE(AccessLogGrouping::isGroupableRoutineAllowedEvent(e));
    }
}

// An owner key names only the vault, so a browser and its helper share a folder. A process key
// adds the process name, so two programs reading one vault stay apart.
TEST(AccessLogGroupingTest, FolderKeys) {
    EXPECT_EQ(AccessLogGrouping::folderKey(chromeOwner("Google Chrome Helper")), "owner:browser.chrome");
    AccessEvent pm = fixtures::event(process("1Password", "/opt/1Password/1password"), "pm.1password", "1Password",
                                     VaultCategory::passwordManager, "/x/1password.sqlite");
    EXPECT_EQ(AccessLogGrouping::folderKey(pm), "owner:pm.1password");
    EXPECT_EQ(AccessLogGrouping::folderKey(sshBy("ssh")), "proc:ssh|shell.ssh");
    AccessEvent byRule = chromeOwner("rsync");
    byRule.threatKind = ThreatKind::trustedRule;
    EXPECT_EQ(AccessLogGrouping::folderKey(byRule), "proc:rsync|browser.chrome");
}

TEST(AccessLogGroupingTest, Sequences) {
    const AccessEvent a1 = sshBy("ssh"), b1 = sshBy("git"), a2 = sshBy("ssh"), b2 = sshBy("git");
    AccessEvent settled = chromeOwner();
    settled.resolutionNote = "Allowed (Always) — process resumed (SIGCONT)";

    struct Row {
        const char* name;
        std::vector<AccessEvent> events;
        std::vector<std::string> rows;
    };
    // In the held case the first chromeOwner is alone before curl and stays a plain event, while
    // the two after it make a folder of 2. Without the break there would be one folder of 3.
    const Row rows[] = {
        {"empty", {}, {}},
        {"one routine event", {chromeOwner()}, {"event:Google Chrome"}},
        {"five owner opens",
         {chromeOwner(), chromeOwner("Google Chrome Helper"), chromeOwner(), chromeOwner("Google Chrome Helper"),
          chromeOwner()},
         {"folder:owner:browser.chromex5"}},
        {"held event splits the run",
         {chromeOwner(), heldCurl(), chromeOwner(), chromeOwner()},
         {"event:Google Chrome", "event:curl", "folder:owner:browser.chromex2"}},
        {"interleaved keys fold where the key first appears",
         {a1, b1, a2},
         {"folder:proc:ssh|shell.sshx2", "event:git"}},
        {"two ssh and two git accesses form two folders",
         {a1, b1, a2, b2},
         {"folder:proc:ssh|shell.sshx2", "folder:proc:git|shell.sshx2"}},
        {"a settled allowed event stands alone and ends the run",
         {chromeOwner(), settled, chromeOwner()},
         {"event:Google Chrome", "event:Google Chrome", "event:Google Chrome"}},
        {"non-routine events only", {heldCurl(), heldCurl()}, {"event:curl", "event:curl"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(shape(AccessLogGrouping::group(row.events)), row.rows) << row.name;
        // The first rows alone are the first rows of the whole.
        for (size_t limit = 0; limit <= row.rows.size() + 1; ++limit) {
            // Limits run from 0 to one past the row count, and std::min keeps the end iterator
            // inside the vector for that last one.
            const std::vector<std::string> first(row.rows.begin(),
                                                 row.rows.begin() + std::ptrdiff_t(std::min(limit, row.rows.size())));
            // A limit counts rows and must not shorten a folder. For a1, b1, a2, b2 and a limit of
            // 1, the ssh folder still has 2 events, although a2 comes after b1, which would open
            // the second row.
            EXPECT_EQ(shape(AccessLogGrouping::group(row.events, limit)), first) << row.name << ", " << limit << " rows";
        }
    }
}

TEST(AccessLogGroupingTest, FolderFields) {
    std::vector<AccessEvent> events = {chromeOwner("Google Chrome Helper", "/c/Default/Cookies"),
                                       chromeOwner("Google Chrome", "/c/Default/Login Data"),
                                       chromeOwner("Google Chrome Helper", "/c/Default/History")};
    // Times fall along the list: +20, +10 and the unshifted start, so events[0] is the latest and
    // events[2] the earliest.
    events[0].timestamp = fixtures::may1st().adding(20);
    events[1].timestamp = fixtures::may1st().adding(10);
    const auto rows = AccessLogGrouping::group(events);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].isAllowedFolder());
    const AllowedAccessGroup& g = rows[0].group();
    // The id ends in the UUID of the last, oldest event, since newer ones may still join at the
    // front.
    EXPECT_EQ(g.id, "owner:browser.chrome-" + events[2].id.string());
    EXPECT_EQ(rows[0].id(), "folder-" + g.id);
    // The process named like the vault leads, whichever came first.
    EXPECT_EQ(g.distinctProcessNames, (std::vector<std::string>{"Google Chrome", "Google Chrome Helper"}));
    EXPECT_EQ(g.primaryProcessName, "Google Chrome");
    EXPECT_EQ(g.actorTitle(), "Google Chrome +1 helper");
    EXPECT_EQ(g.localizedActorTitle(ResolvedLanguage::polish), "Google Chrome +1 pomocniczy");
    EXPECT_EQ(g.actorSubtitle(), "3 allowed accesses · Verified (EQHXZ8M8AV)");
    EXPECT_EQ(g.localizedActorSubtitle(ResolvedLanguage::polish), "3 dozwolone dostępy · Zweryfikowany (EQHXZ8M8AV)");
    EXPECT_EQ(g.vaultID, "browser.chrome");
    EXPECT_EQ(g.vaultName, "Google Chrome");
    EXPECT_EQ(g.vaultCategory, VaultCategory::browser);
    EXPECT_EQ(g.latestTimestamp, events[0].timestamp);
    EXPECT_EQ(g.earliestTimestamp, events[2].timestamp);
    EXPECT_EQ(g.events, events);
    EXPECT_EQ(rows[0].representativeEvent(), events[0]);
    EXPECT_EQ(g.filesPreviewText(), "Cookies, Login Data, History");
}

TEST(AccessLogGroupingTest, SingleRowIdsAndRepresentative) {
    const AccessEvent e = heldCurl();
    const auto rows = AccessLogGrouping::group({e});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id(), "event-" + e.id.string());
    EXPECT_EQ(rows[0].representativeEvent(), e);
    EXPECT_EQ(rows[0], AccessLogDisplayItem::single(e));
}

TEST(AccessLogGroupingTest, FolderIdIsStableWhileNewerEventsJoinAndChangesWhenSplit) {
    std::vector<AccessEvent> log = {chromeOwner(), chromeOwner()};
    const std::string first = AccessLogGrouping::group(log)[0].id();
    log.insert(log.begin(), chromeOwner());
    EXPECT_EQ(AccessLogGrouping::group(log)[0].id(), first);

    // Afterwards the log is chromeOwner, chromeOwner, held curl, chromeOwner, chromeOwner. The
    // second insert is needed because a single event above curl would be an event row, not a
    // folder.
    log.insert(log.begin() + 1, heldCurl());
    log.insert(log.begin(), chromeOwner());
    const auto rows = AccessLogGrouping::group(log);
    ASSERT_EQ(shape(rows), (std::vector<std::string>{"folder:owner:browser.chromex2", "event:curl",
                                                     "folder:owner:browser.chromex2"}));
    EXPECT_NE(rows[0].id(), rows[2].id());
    // The older half still ends in the same oldest event and so keeps the first id; the newer half
    // takes one from its own last event.
    EXPECT_EQ(rows[2].id(), first);
}

TEST(AccessLogGroupingTest, OrderedDistinctProcessNames) {
    struct Row {
        std::vector<std::string> names;
        std::string vault;
        std::vector<std::string> expected;
    };
    // Duplicates are dropped by exact text while the vault match ignores case, so "google chrome"
    // and "Google Chrome" both stay in the list.
    const Row rows[] = {
        {{"a", "b", "a"}, "V", {"a", "b"}},
        // Only the first case-insensitive match moves; the others keep their order.
        {{"a", "b", "google chrome", "Google Chrome"}, "Google Chrome", {"google chrome", "a", "b", "Google Chrome"}},
        {{"Firefox", "plugin-container"}, "firefox", {"Firefox", "plugin-container"}},
        {{"x", "y"}, "", {"x", "y"}},
    };
    for (const Row& row : rows) {
        std::vector<AccessEvent> events;
        for (const auto& name : row.names) events.push_back(sshBy(name));
        EXPECT_EQ(AccessLogGrouping::orderedDistinctProcessNames(events, row.vault), row.expected);
    }
}

// Builds a group without AccessLogGrouping::group, so names and events can be counted
// independently. The names p0, p1 and so on differ from the events' process, ssh, so titles must
// come from the name fields.
AllowedAccessGroup groupOf(size_t processNames, size_t eventCount) {
    AllowedAccessGroup g;
    for (size_t i = 0; i < processNames; ++i) g.distinctProcessNames.push_back("p" + std::to_string(i));
    g.primaryProcessName = g.distinctProcessNames.empty() ? "solo" : g.distinctProcessNames.front();
    for (size_t i = 0; i < eventCount; ++i) g.events.push_back(sshBy("ssh"));
    return g;
}

TEST(AccessLogGroupingTest, PluralForms) {
    // Polish needs three forms: one for 1, one for numbers ending in 2 to 4 except 12 to 14, and
    // one for the rest. So 22 and 23 go with 2, while 12 goes with 5.
    struct Row {
        size_t count;
        const char* englishTitle;
        const char* polishTitle;
        const char* polishSubtitle;
    };
    // The title counts the helpers (names minus one); the subtitle counts the events.
    const Row rows[] = {
        {1, "p0 +1 helper", "p0 +1 pomocniczy", "1 dozwolony dostęp · Brak podpisu"},
        {2, "p0 +2 helpers", "p0 +2 pomocnicze", "2 dozwolone dostępy · Brak podpisu"},
        {5, "p0 +5 helpers", "p0 +5 pomocniczych", "5 dozwolonych dostępów · Brak podpisu"},
        {12, "p0 +12 helpers", "p0 +12 pomocniczych", "12 dozwolonych dostępów · Brak podpisu"},
        {22, "p0 +22 helpers", "p0 +22 pomocnicze", "22 dozwolone dostępy · Brak podpisu"},
        {23, "p0 +23 helpers", "p0 +23 pomocnicze", "23 dozwolone dostępy · Brak podpisu"},
    };
    for (const Row& row : rows) {
        // One name more than the count, as the first is the leader: a count of 5 gives p0 to p5
        // and "+5 helpers".
        const AllowedAccessGroup g = groupOf(row.count + 1, row.count);
        EXPECT_EQ(g.actorTitle(), row.englishTitle);
        EXPECT_EQ(g.localizedActorTitle(ResolvedLanguage::polish), row.polishTitle);
        EXPECT_EQ(g.localizedActorSubtitle(ResolvedLanguage::polish), row.polishSubtitle);
        EXPECT_EQ(g.actorSubtitle(), std::to_string(row.count) + " allowed accesses · Unsigned");
    }
    EXPECT_EQ(groupOf(1, 2).actorTitle(), "p0");
    // Having no names must not turn "names minus one" into a wrapped, huge helper count.
    EXPECT_EQ(groupOf(0, 2).localizedActorTitle(ResolvedLanguage::polish), "solo");
}

TEST(AccessLogGroupingTest, FileNamesAndPreview) {
    struct Row {
        std::vector<std::string> paths;
        std::vector<std::string> names;
        const char* english;
        const char* polish;
    };
    // In the first row /b/1 repeats the name 1, so six paths give five names; three are shown and
    // 5 - 3 = 2 are counted. An empty path falls back to the event's vault name, and a trailing
    // slash is ignored unless the path is a bare slash.
    const Row rows[] = {
        {{"/a/1", "/a/2", "/b/1", "/a/3", "/a/4", "/a/5"}, {"1", "2", "3", "4", "5"}, "1, 2, 3 +2 more",
         "1, 2, 3 +2 więcej"},
        {{"/a/1", "/a/2", "/a/3"}, {"1", "2", "3"}, "1, 2, 3", "1, 2, 3"},
        {{"/home/a/.ssh/", "", "/"}, {".ssh", "SSH Keys (.ssh)", "/"}, ".ssh, SSH Keys (.ssh), /",
         ".ssh, SSH Keys (.ssh), /"},
        {{"/a/x", "/b/x"}, {"x"}, "x", "x"},
    };
    for (const Row& row : rows) {
        // Starts without events, so the row's paths are the only ones in the group.
        AllowedAccessGroup g = groupOf(1, 0);
        for (const auto& path : row.paths) {
            AccessEvent e = sshBy("ssh");
            e.touchedPath = path;
            g.events.push_back(e);
        }
        EXPECT_EQ(g.distinctFileNames(), row.names);
        EXPECT_EQ(g.filesPreviewText(), row.english);
        EXPECT_EQ(g.localizedFilesPreviewText(ResolvedLanguage::polish), row.polish);
    }
}

}  // namespace
}  // namespace qb
