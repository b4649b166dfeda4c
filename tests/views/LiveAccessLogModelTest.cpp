// The access log's filtering, search, rows and selection, without any widget.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "coordinator/ControlCenterTab.h"
#include "views/AccessLogEvents.h"
#include "views/controlcenter/accesslog/LiveAccessLogModel.h"

namespace qb {
namespace {

// Makes a log event whose time follows from its pid: pid 731 gives 800000731. The pids in the
// fixture's log are all different, so the tests can name an event by its pid alone. The kind
// defaults to an unauthorized access; the browser's own reads pass ownerAccess instead.
AccessEvent event(int32_t pid, std::string processName, std::string vaultID, std::string vaultName,
                  VaultCategory category, std::string path, AccessVerdict verdict,
                  ThreatKind kind = ThreatKind::unauthorizedVaultAccess) {
    return testing::loggedEvent(pid, std::move(processName), std::move(vaultID), std::move(vaultName), category,
                                std::move(path), verdict, kind, Date::fromReference(800000000 + pid));
}

// Keeps the order of the events, so comparing with an expected list checks both which events came
// through and in what order.
std::vector<int32_t> pids(const AccessEventList& events) {
    std::vector<int32_t> out;
    for (const auto& e : events) out.push_back(e.actor.pid);
    return out;
}

// GoogleTest builds a new fixture for each test, so changes to the log or the state do not reach
// the next one. The tests set a field of the state, call model() and look at the answer. The
// events are chosen to overlap: two allowed reads by one browser, a canary pair that differs in
// verdict, and a path containing the digits of another event's pid.
struct LiveAccessLogModelTest : ::testing::Test {
    // Newest first, as the coordinator keeps it.
    AccessEventList log{
        event(731, "Google Chrome", "browser.chrome", "Google Chrome", VaultCategory::browser,
              "/home/u/.config/google-chrome/Default/Login Data", AccessVerdict::allowed, ThreatKind::ownerAccess),
        event(732, "Google Chrome Helper", "browser.chrome", "Google Chrome", VaultCategory::browser,
              "/home/u/.config/google-chrome/Default/Cookies", AccessVerdict::allowed, ThreatKind::ownerAccess),
        event(4242, "cat", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential, "/home/u/.ssh/id_ed25519",
              AccessVerdict::held),
        event(900, "curl", "browser.firefox", "Mozilla Firefox", VaultCategory::browser,
              "/home/u/.mozilla/firefox/p/logins.json", AccessVerdict::watched),
        event(555, "tail", "canary.honeypot", "Canary Honeypot", VaultCategory::canaryTrap,
              "/home/u/.canary/credentials", AccessVerdict::stopped),
        event(556, "tail", "canary.honeypot", "Canary Honeypot", VaultCategory::canaryTrap,
              "/home/u/.canary/credentials", AccessVerdict::allowed),
        event(12, "python3", "shell.aws", "AWS", VaultCategory::shellCredential, "/tmp/x731/credentials",
              AccessVerdict::allowed),
        event(77, "q\u0303uux", "pm.1password", "1Password", VaultCategory::passwordManager, "/home/u/.config/1Password/db",
              AccessVerdict::allowed),
    };
    LiveAccessLogState state;

    // Builds a new model from the current log and state, so a change made between two calls shows
    // in the next answer. The focused id is passed separately because it is not part of the state.
    LiveAccessLogModel model(ResolvedLanguage lang = ResolvedLanguage::english,
                             std::optional<Uuid> focused = std::nullopt) const {
        return LiveAccessLogModel(log, focused, state, lang);
    }
    // Returns a reference into the log and so has nothing to give for an unknown pid. Throwing
    // makes a mistyped pid fail the test at that point.
    const AccessEvent& withPid(int32_t pid) const {
        for (const auto& e : log)
            if (e.actor.pid == pid) return e;
        throw std::logic_error("no such event");
    }
};

TEST_F(LiveAccessLogModelTest, EachChipLetsItsEventsThrough) {
    // The expected pids stand in the log's order, since a filter may leave events out but not
    // rearrange them. The canary pair shows the verdict chips at work: 555 was stopped and comes
    // under threats, 556 was allowed and comes under allowed.
    const std::vector<std::pair<LogFilterKind, std::vector<int32_t>>> table{
        {LogFilterKind::all, {731, 732, 4242, 900, 555, 556, 12, 77}},
        // Watched events pass no verdict chip; canary events no category chip.
        {LogFilterKind::threats, {4242, 555}},
        {LogFilterKind::allowed, {731, 732, 556, 12, 77}},
        {LogFilterKind::browsers, {731, 732, 900}},
        {LogFilterKind::passwordManagers, {77}},
        {LogFilterKind::shellSecrets, {4242, 12}},
    };
    for (const auto& [kind, expected] : table) {
        state.filter = kind;
        EXPECT_EQ(pids(model().filteredEvents()), expected) << rawValue(kind);
    }
}

TEST_F(LiveAccessLogModelTest, SearchComparesTheEightFieldsTrimmedLowerCasedAndComposed) {
    const auto en = ResolvedLanguage::english;
    const auto pl = ResolvedLanguage::polish;
    // Each row holds a query, the language of the display and the pids expected. The language
    // matters because some fields are searched as they are shown: "nadzór" finds the watched event
    // in Polish and nothing in English.
    const std::vector<std::tuple<std::string, ResolvedLanguage, std::vector<int32_t>>> table{
        {" \t\n\u00a0", en, {731, 732, 4242, 900, 555, 556, 12, 77}},  // empty once trimmed
        {"CHROME", en, {731, 732}},
        {"  Helper\n", en, {732}},
        {"731", en, {731, 12}},  // the pid, and the digits in a path
        {"4242", en, {4242}},
        {"held", en, {4242}},
        {"wstrzymano", pl, {4242}},  // the Polish badge
        {"held", pl, {4242}},        // the raw word in every language
        {"nadzór", en, {}},
        {"nadzór", pl, {900}},
        {"NADZÓR", pl, {900}},
        {"nadzo\u0301r", pl, {900}},             // "ó" written as "o" and a combining acute
        {"nadzor", pl, {}},                      // no folding of diacritics
        {"klucze ssh", pl, {4242}},              // the Polish vault name
        {"klucze ssh", en, {}},
        {"ssh keys", pl, {4242}},                // the stored name in both languages
        {"q\u0303", en, {77}},
        {"q", en, {}},                           // never half a character
        {"logins.json", en, {900}},
        {"reason", en, {}},                      // not a searched field
        {"/usr/bin/cat", en, {}},
    };
    for (const auto& [query, lang, expected] : table) {
        state.searchQuery = query;
        // The chip stays at its default throughout, so only the query decides the result. The
        // failing query is printed.
        EXPECT_EQ(pids(model(lang).filteredEvents()), expected) << query;
    }
}

TEST_F(LiveAccessLogModelTest, ACanonicallyEquivalentQueryFindsThePrecomposedName) {
    // The name has the letters "żó" in the middle, so the queries below also have to match inside
    // a word.
    log.push_back(event(88, "zażółć", "custom.x", "Custom", VaultCategory::custom, "/tmp/f", AccessVerdict::allowed));
    // The query is "Ż" and "ó", written as base letters with combining marks. Lower-cased and
    // composed it becomes "żó", which is found in "zażółć"; a plain comparison of bytes would find
    // nothing.
    state.searchQuery = "Z\u0307o\u0301";  // decomposed, upper case
    EXPECT_EQ(pids(model().filteredEvents()), (std::vector<int32_t>{88}));
    state.searchQuery = "\u017C\u00F3";  // precomposed
    EXPECT_EQ(pids(model().filteredEvents()), (std::vector<int32_t>{88}));
}

TEST_F(LiveAccessLogModelTest, TheProcessChainIsSearchedAcrossItsSeparators) {
    // Gives a "cat" event the named ancestors, outermost first. The event's own process name
    // closes the chain and so is not passed in. The vault and the path are the same in both
    // events, which leaves the chain as the only difference between them.
    const auto chained = [](int32_t pid, std::vector<std::string> ancestors) {
        auto e = event(pid, "cat", "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential, "/x",
                       AccessVerdict::allowed);
        for (auto& name : ancestors) e.actor.ancestry.push_back({.pid = 1, .name = name, .executablePath = "/x"});
        return e;
    };
    // The chain keeps its last three names: "bash › cat" and "Żółty-Term › bash › cat".
    log = AccessEventList{chained(91, {"launchd", "bash"}), chained(92, {"systemd", "Żółty-Term", "bash"})};
    // The separator is U+203A with a space on either side, and a query may begin or end in the
    // middle of a name: "sh › cat" matches within "bash › cat". "bash › bash" finds nothing, since
    // neither chain repeats the name.
    const std::vector<std::pair<std::string, std::vector<int32_t>>> table{
        {"BASH \u203A C", {91, 92}},
        {"sh \u203A cat", {91, 92}},
        {"\u017B\u00F3\u0142ty-term \u203A bash", {92}},
        {"z\u0307o\u0301\u0142ty", {92}},
        {"term \u203A", {92}},
        {"systemd", {}},  // beyond the last three
        {"bash \u203A bash", {}},
    };
    for (const auto& [query, expected] : table) {
        state.searchQuery = query;
        EXPECT_EQ(pids(model().filteredEvents()), expected) << query;
    }
}

TEST_F(LiveAccessLogModelTest, BrowserFoldersHoldOnlyBrowserEventsThatMatchTheSearch) {
    state.filter = LogFilterKind::browsers;
    // The two allowed Chrome events, 731 and 732, come together in one folder. The Firefox event
    // was watched and not allowed, so it remains a row of its own. The counts and the folder are
    // asserted before use, because the lines after them read items by index and ask for the group.
    auto items = model().displayItems();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0].isAllowedFolder());
    EXPECT_EQ(pids(items[0].group().events), (std::vector<int32_t>{731, 732}));
    EXPECT_TRUE(items[1].isSingle());
    EXPECT_EQ(items[1].event().actor.pid, 900);

    state.searchQuery = "helper";  // one event left of the folder: a plain row
    items = model().displayItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].isSingle());
    EXPECT_EQ(items[0].event().actor.pid, 732);
}

// With grouping off, the rows must match the filtered events one to one under every chip,
// including those where the default would make folders.
TEST_F(LiveAccessLogModelTest, WithoutGroupingEveryFilteredEventIsOneRowInOrder) {
    state.groupAllowedFolders = false;
    for (LogFilterKind kind : allCases<LogFilterKind>()) {
        state.filter = kind;
        const auto filtered = model().filteredEvents();
        const auto items = model().displayItems();
        // The loop below indexes both lists with one counter, so a difference in length has to end
        // the test here.
        ASSERT_EQ(items.size(), filtered.size());
        for (size_t i = 0; i < items.size(); ++i) {
            ASSERT_TRUE(items[i].isSingle());
            // Compares addresses and not contents. The two lists come from separate models, so
            // equal addresses mean that neither of them copied the event.
            EXPECT_EQ(&items[i].event(), &filtered[i]);  // the log's own event, shared
        }
    }
}

// Goes down the order of choice one step at a time: chosen event, focused event, first held or
// stopped one, first filtered one, nothing. Each step takes away what decided the step before, so
// the order of the blocks matters.
TEST_F(LiveAccessLogModelTest, SelectionFallsBackInItsOrder) {
    // The chosen event, even while the filter hides it.
    state.filter = LogFilterKind::threats;
    // Event 731 was allowed, so the threats chip hides it, and it is selected all the same.
    state.selectedEventID = withPid(731).id;
    EXPECT_EQ(model().selectedEvent()->actor.pid, 731);
    // The selection is the very object held in the log, where 731 stands first.
    EXPECT_EQ(model().selectedEvent().get(), log.shared(0).get());

    // A chosen id that left the log: the focused event, hidden or not.
    state.selectedEventID = Uuid::random();
    EXPECT_EQ(model(ResolvedLanguage::english, withPid(12).id).selectedEvent()->actor.pid, 12);

    // Neither id names an event: the first held or stopped one (the third of the log)...
    state.filter = LogFilterKind::all;
    // Events 731 and 732 come earlier in the log but were allowed, so they are passed over in
    // favour of the held 4242.
    EXPECT_EQ(model(ResolvedLanguage::english, Uuid::random()).selectedEvent()->actor.pid, 4242);
    EXPECT_EQ(state.selectedEventID.has_value(), true);  // the stale id stays

    // ...else the first filtered one...
    state.filter = LogFilterKind::allowed;
    // The stale id is still set and no focus is given. The allowed chip leaves no held or stopped
    // event, so the choice falls to the first one it lets through.
    EXPECT_EQ(model().selectedEvent()->actor.pid, 731);

    // ...else nothing.
    state.searchQuery = "no such thing";
    // The query matches no event, so the filtered list is empty and the last fallback has nothing
    // to offer.
    EXPECT_EQ(model().selectedEvent(), nullptr);
}

TEST_F(LiveAccessLogModelTest, AnEmptyLogHasNoRowsAndNoSelection) {
    // The state keeps its defaults, so the empty results come from the log and not from a filter
    // or a query.
    log = AccessEventList{};
    EXPECT_TRUE(model().filteredEvents().empty());
    EXPECT_TRUE(model().displayItems().empty());
    EXPECT_EQ(model().selectedEvent(), nullptr);
}

TEST(LogFilterKindTest, RawValuesAndTitles) {
    // Raw values are matched exactly, case included, so the lower-case spelling gives no value.
    // The same holds for the tabs below.
    EXPECT_EQ(fromRawValue<LogFilterKind>("Vaults & Keychain"), LogFilterKind::passwordManagers);
    EXPECT_EQ(fromRawValue<LogFilterKind>("vaults & keychain"), std::nullopt);
    EXPECT_EQ(fromRawValue<ControlCenterTab>("Access Log"), ControlCenterTab::accessLog);
    EXPECT_EQ(fromRawValue<ControlCenterTab>("access log"), std::nullopt);
    std::vector<std::string> polish;
    for (LogFilterKind kind : allCases<LogFilterKind>()) polish.push_back(localizedTitle(kind, ResolvedLanguage::polish));
    // Collected through allCases, so this checks the order of the chips and their number along
    // with the Polish titles. A chip added or moved has to be entered here at the same place.
    EXPECT_EQ(polish, (std::vector<std::string>{"Wszystko", "Wstrzymane i blokady", "Dozwolone", "Przeglądarki",
                                                "Sejfy i bazy kluczy", "Klucze powłoki"}));
    EXPECT_EQ(localizedTitle(LogFilterKind::shellSecrets, ResolvedLanguage::english), "Shell Secrets");
    EXPECT_EQ(localizedTitle(ControlCenterTab::hardening, ResolvedLanguage::polish), "Tożsamość i ochrona");
    // The title shown for a tab can differ from its name in the code: the settings tab reads
    // "Rules & Engine".
    EXPECT_EQ(localizedTitle(ControlCenterTab::settings, ResolvedLanguage::english), "Rules & Engine");
}

}  // namespace
}  // namespace qb
