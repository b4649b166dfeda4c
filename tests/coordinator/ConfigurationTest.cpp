/*
 * Exercises how a coordinator loads its settings at start and saves them after a change, against
 * real files in a harness folder. A typical test puts a good, damaged or unsuitable config.json in
 * place, builds a coordinator, looks at what is in force, then changes a setting to force a save
 * and reads the disk again. Two modes tell the outcomes apart: validConfig() carries watchOnly,
 * while the defaults carry armedHold, so the global mode shows whether a file was accepted. A
 * refused file counts for nothing at all, and the first save moves it aside before writing a new
 * one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "coordinator/CoordinatorHarness.h"
#include "support/Unprivileged.h"
#include "models/VaultCatalog.h"
#include "platform/AtomicFile.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;
using testing::permissionBits;
using testing::rule;

// Builds a vault that is not in the built-in catalogue. The category matters on load: entries
// marked custom or canaryTrap are kept although the catalogue does not know their id, so callers
// pass canaryTrap for the second kind.
ProtectedVault customVault(std::string id, std::string name, VaultCategory category = VaultCategory::custom) {
    ProtectedVault v;
    v.id = std::move(id);
    v.name = std::move(name);
    v.vendor = "Custom Secret Path";
    v.category = category;
    v.iconSymbol = "lock.doc.fill";
    v.accentHex = "#BF5AF2";
    v.monitoredPaths = {"~/notes/keys.txt"};
    v.ownerMatcher.allowedExecutableNames = {"vim"};
    v.mode = VaultProtectionMode::strictStop;
    return v;
}

// A valid file in the form the coordinator writes, for tests that spoil one part of it.
Json validConfig() {
    // The mode, both switches, the language and the log limit all differ from the defaults (1000
    // against 500 for the limit, for example). A test can therefore tell a loaded value from a
    // fallback; keep them different when a default changes.
    PersistedConfig config;
    config.globalMode = VaultProtectionMode::watchOnly;
    config.vaults = VaultCatalog::defaultVaults();
    config.trustRules = {};
    config.persistenceBaselineHashes = {{"/home/ada/.bashrc", std::string(64, 'a')}};
    config.confirmBeforeQuit = false;
    config.autoUpdateEnabled = false;
    config.appLanguage = AppLanguage::polish;
    config.maxAccessLogEvents = 1000;
    return config.toJson();
}

TEST(ConfigurationTest, DefaultsWithoutAFileAndNothingWritten) {
    CoordinatorHarness h;
    // makeUnsettled() is used where the disk must be seen before any save. With make(), later
    // tests find the loaded file already written back in normalised form without calling a setter.
    auto c = h.makeUnsettled();
    EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::armedHold);
    EXPECT_EQ(c->vaults.get(), VaultCatalog::defaultVaults());
    EXPECT_TRUE(c->trustRules.get().empty());
    EXPECT_TRUE(c->confirmBeforeQuit.get());
    EXPECT_TRUE(c->autoUpdateEnabled.get());
    EXPECT_EQ(c->appLanguage.get(), AppLanguage::system);
    EXPECT_EQ(c->maxAccessLogEvents.get(), 500);
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
    const PolicySnapshot snap = c->snapshotBox()->read();
    EXPECT_EQ(snap.vaults, VaultCatalog::defaultVaults());
    EXPECT_EQ(snap.globalMode, VaultProtectionMode::armedHold);
    // The snapshot is checked apart from the properties because it must be filled from the start,
    // not only after the first change.
    EXPECT_EQ(snap.homeDirectory, h.home);
    EXPECT_FALSE(h.configExists()) << "defaults are not saved";
    EXPECT_FALSE(std::filesystem::exists(h.storage)) << "nothing is created on disk before a save";
}

TEST(ConfigurationTest, RoundTripsEverySavedValue) {
    CoordinatorHarness h;
    const TrustRule counted = [] {
        // The quarter second has an exact binary form, so the equality check after reloading tests
        // that fractions of a second survive without being upset by rounding.
        TrustRule r = rule(4, Date::fromReference(900000000.25));
        r.bundleID = "org.example.tool";
        r.teamID = "TEAM123456";
        r.requireValidSignature = true;
        r.vaultID = "shell.ssh";
        r.action = RuleAction::deny;
        r.allowedSuspiciousFlags = {"DYLD_INSERT_LIBRARIES"};
        r.note = "from a test";
        return r;
    }();
    const TrustRule unlimited = rule();
    const ProtectedVault canary = customVault("canary.honeypot", "Canary Tripwire", VaultCategory::canaryTrap);
    {
        // The first coordinator lives only in this block. It is gone before the file is read and
        // the second one is built, so the values checked below can only have come through the
        // disk.
        auto c = h.make();
        c->setGlobalProtectionMode(VaultProtectionMode::strictStop);
        c->setVaultMode("browser.firefox", VaultProtectionMode::watchOnly);
        c->addCustomVault("Notes", "~/notes/keys.txt", {"vim"});
        // Works on a copy of the list and sets it back whole. The canary goes in after
        // addCustomVault, which fixes the order used below: catalogue vaults, then Notes at size()
        // - 2, then the canary at the end.
        auto list = c->vaults.get();
        list.push_back(canary);
        c->vaults.set(list);
        c->trustRules.set({counted, unlimited});
        c->setPersistenceBaselineHashes({{h.home + "/.bashrc", std::string(64, 'b')}});
        c->confirmBeforeQuit.set(false);
        c->autoUpdateEnabled.set(false);
        c->appLanguage.set(AppLanguage::polish);
        c->maxAccessLogEvents.set(2000);
    }
    // Taken before the second coordinator starts, since that start may write the file again. The
    // comparison at the end then shows that loading and saving settle on the same bytes, with no
    // drift from one start to the next.
    const std::string firstText = h.readConfigText();
    auto c = h.make();
    EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::strictStop);
    ASSERT_EQ(c->vaults.get().size(), VaultCatalog::defaultVaults().size() + 2);
    const auto& vaults = c->vaults.get();
    auto firefox = std::find_if(vaults.begin(), vaults.end(), [](auto& v) { return v.id == "browser.firefox"; });
    ASSERT_NE(firefox, vaults.end());
    EXPECT_EQ(firefox->mode, VaultProtectionMode::watchOnly);
    const ProtectedVault& custom = vaults[vaults.size() - 2];
    EXPECT_EQ(custom.name, "Notes");
    EXPECT_EQ(custom.monitoredPaths, (std::vector<std::string>{"~/notes/keys.txt"}));
    EXPECT_EQ(vaults.back(), canary);
    EXPECT_EQ(c->trustRules.get(), (std::vector<TrustRule>{counted, unlimited}));
    EXPECT_EQ(c->persistenceBaselineHashes(),
              (std::map<std::string, std::string>{{h.home + "/.bashrc", std::string(64, 'b')}}));
    EXPECT_FALSE(c->confirmBeforeQuit.get());
    EXPECT_FALSE(c->autoUpdateEnabled.get());
    EXPECT_EQ(c->appLanguage.get(), AppLanguage::polish);
    EXPECT_EQ(h.localization->resolvedLanguage(), ResolvedLanguage::polish);
    EXPECT_EQ(c->maxAccessLogEvents.get(), 2000);
    // Rules that came from the file must reach the snapshot as well as the property.
    EXPECT_EQ(c->snapshotBox()->read().rules, c->trustRules.get());
    EXPECT_EQ(h.readConfigText(), firstText) << "a normalised file is rewritten byte for byte";
}

TEST(ConfigurationTest, TheFileIsCompactInDeclarationOrderWithReferenceDatesAndUpperCaseIds) {
    CoordinatorHarness h;
    auto c = h.make();
    TrustRule r = rule(2, Date::fromReference(800003600.5));
    c->trustRules.set({r});
    const std::string text = h.readConfigText();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Searches the whole text, string values included, so a catalogue vault whose text held a
    // colon followed by a space would fail here too.
    EXPECT_EQ(text.find(": "), std::string::npos);
    // Collects where each key first occurs. The keys are listed in the expected order, so the
    // offsets must come out ascending; a key that is absent stops the test before the sort check
    // could be misled by npos.
    std::vector<size_t> positions;
    for (const char* key : {"\"globalMode\"", "\"vaults\"", "\"trustRules\"", "\"persistenceBaselineHashes\"",
                            "\"confirmBeforeQuit\"", "\"autoUpdateEnabled\"", "\"appLanguage\"",
                            "\"maxAccessLogEvents\""}) {
        positions.push_back(text.find(key));
        ASSERT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_NE(text.find("\"id\":\"" + r.id.string() + "\""), std::string::npos);
    // The expiry is stored as the same bare number that was given to fromReference, half second
    // included.
    EXPECT_NE(text.find("\"expiresAt\":800003600.5"), std::string::npos);
    // The mode is stored as its full title. The text is part of the file format: a title the
    // loader does not know, such as plain "Armed", makes it refuse the whole file.
    EXPECT_NE(text.find("\"globalMode\":\"Armed (Hold & Ask)\""), std::string::npos);
}

TEST(ConfigurationTest, FolderIsCreatedOwnerOnlyAndTheFileWrittenOwnerOnly) {
    CoordinatorHarness h;
    // With an empty mask the permissions found below are exactly those the save asked for; a usual
    // mask of 022 or 077 could hide a request that was too wide. The mask belongs to the whole
    // process, so it is put back before the first ASSERT, which could leave the function early.
    const mode_t old = umask(0);
    auto c = h.make();
    c->confirmBeforeQuit.set(false);
    umask(old);
    ASSERT_TRUE(h.configExists());
    EXPECT_EQ(permissionBits(h.storage), 0700u);
    EXPECT_EQ(permissionBits(h.home + "/.local"), 0700u) << "missing parents too";
    EXPECT_EQ(permissionBits(h.configPath()), 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(h.storage))
        EXPECT_EQ(entry.path().filename(), "config.json") << "no temporary file is left behind";
}

TEST(ConfigurationTest, SavedRulesLeaveOutProcessBoundUsedUpAndExpiredOnes) {
    CoordinatorHarness h;
    auto c = h.make();
    const Date now = h.clock->now();
    const TrustRule kept = rule(1);
    const TrustRule future = rule(std::nullopt, now.adding(1));
    // Of five rules two may be saved: the one with a use left and the one expiring just after now.
    // The others are bound to process 4242, have no uses left, or expire at exactly now, which
    // already counts as expired.
    c->trustRules.set({rule(std::nullopt, std::nullopt, 4242), kept, rule(0), rule(std::nullopt, now), future});
    EXPECT_EQ(c->trustRules.get().size(), 5u) << "memory keeps them until purged";
    // The survivors keep their relative order, so index 0 is the counted rule and index 1 the one
    // with a later expiry.
    const Json saved = h.savedConfig()["trustRules"];
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["id"], kept.id.string());
    EXPECT_EQ(saved[1]["id"], future.id.string());
    EXPECT_FALSE(saved[0].contains("allowedPID"));
}

TEST(ConfigurationTest, LoadDropsUsedUpExpiredAndProcessBoundRules) {
    CoordinatorHarness h;
    const Date now = h.clock->now();
    const TrustRule kept = rule(2, now.adding(60));
    TrustRule noFlags = rule();
    Json config = validConfig();
    // The same three kinds of dead rule, but now already in the file, as if time had passed or
    // another writer had put them there. Loading has to filter for itself and cannot rely on the
    // save having done so.
    config["trustRules"] = Json::array({rule(0).toJson(), rule(std::nullopt, now).toJson(),
                                        rule(std::nullopt, std::nullopt, 4242).toJson(), kept.toJson(),
                                        noFlags.toJson()});
    // Index 4 is noFlags. Without the key it must load equal to a rule() that was never saved, so
    // a missing flag list falls back to that field's default and does not make the file unusable.
    config["trustRules"][4].erase("allowedSuspiciousFlags");
    h.writeConfigText(compactJson(config));
    auto c = h.make();
    EXPECT_EQ(c->trustRules.get(), (std::vector<TrustRule>{kept, noFlags}));
    // No setter was called, so this shows the load itself writing the shortened list back: five
    // rules in, two out.
    EXPECT_EQ(h.savedConfig()["trustRules"].size(), 2u);
}

TEST(ConfigurationTest, CatalogueVaultsTakeOnlyTheSavedModeAndUnknownBuiltInsAreDropped) {
    CoordinatorHarness h;
    Json config = validConfig();
    Json& vaults = config["vaults"];
    // Name and paths are altered along with the mode. Only the mode may reach the loaded vault;
    // otherwise an edited file could point a built-in vault at other paths.
    vaults[0]["name"] = "Renamed";
    vaults[0]["monitoredPaths"] = Json::array({"/elsewhere"});
    vaults[0]["mode"] = "Disabled";
    // A copy of a catalogue entry under an id the catalogue lacks. It keeps its built-in category,
    // which is what separates it from the custom and canary entries that are allowed to stay.
    Json stray = vaults[1];
    stray["id"] = "browser.gone";
    vaults.push_back(stray);
    vaults.push_back(customVault("custom.AAAA0001", "First").toJson());
    vaults.push_back(customVault("canary.honeypot", "Canary", VaultCategory::canaryTrap).toJson());
    // Repeats an id already in the list. The first entry wins, so "First" is expected and "Second
    // copy" disappears.
    vaults.push_back(customVault("custom.AAAA0001", "Second copy").toJson());
    vaults.erase(2);  // a catalogue vault missing from the file keeps its defaults
    h.writeConfigText(compactJson(config));

    auto c = h.make();
    // For a catalogue of N vaults the file holds N + 3 entries: four added, one erased. The result
    // has N + 2: the erased vault returns with its defaults in its catalogue place, while the
    // stray and the duplicate go.
    auto expected = VaultCatalog::defaultVaults();
    expected[0].mode = VaultProtectionMode::disabled;
    expected.push_back(customVault("custom.AAAA0001", "First"));
    expected.push_back(customVault("canary.honeypot", "Canary", VaultCategory::canaryTrap));
    EXPECT_EQ(c->vaults.get(), expected);
    EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::watchOnly);
    EXPECT_EQ(h.savedConfig()["vaults"].size(), expected.size()) << "the normalised list is written back";
}

TEST(ConfigurationTest, OptionalPreferencesTakeTheirDefaultsAndTheLogLimitItsFloor) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        int64_t limit;
    };
    // A limit of 3 is raised to 10, and an absent or null one becomes 500. The 200 case shows that
    // a value between the floor and the default is kept as it stands. A limit of the wrong type is
    // another matter and makes the file unusable, as the next test shows.
    const std::vector<Case> cases = {
        {"limit 3", [](Json& j) { j["maxAccessLogEvents"] = 3; }, 10},
        {"limit absent", [](Json& j) { j.erase("maxAccessLogEvents"); }, 500},
        {"limit null", [](Json& j) { j["maxAccessLogEvents"] = nullptr; }, 500},
        {"limit 200", [](Json& j) { j["maxAccessLogEvents"] = 200; }, 200},
    };
    for (const auto& c : cases) {
        CoordinatorHarness h;
        Json config = validConfig();
        c.change(config);
        // validConfig() sets these three to values other than the defaults, so they have to be
        // erased for the fallback to be seen.
        config.erase("confirmBeforeQuit");
        config.erase("autoUpdateEnabled");
        config.erase("appLanguage");
        h.writeConfigText(compactJson(config));
        auto coordinator = h.make();
        EXPECT_EQ(coordinator->maxAccessLogEvents.get(), c.limit) << c.what;
        EXPECT_TRUE(coordinator->confirmBeforeQuit.get());
        EXPECT_TRUE(coordinator->autoUpdateEnabled.get());
        EXPECT_EQ(coordinator->appLanguage.get(), AppLanguage::system);
        const Json saved = h.savedConfig();
        EXPECT_EQ(saved["maxAccessLogEvents"], c.limit) << c.what;
        EXPECT_EQ(saved["confirmBeforeQuit"], true);
        EXPECT_EQ(saved["appLanguage"], "system");
    }
}

// A file that is there but does not load leaves the defaults in force, and its bytes are kept
// aside before the first save; the user's rules are never silently overwritten.
TEST(ConfigurationTest, AnUnusableFileIsKeptAsideBeforeAnythingIsSavedOverIt) {
    struct Case {
        const char* what;
        std::function<std::string()> text;
    };
    // Each case breaks one thing and leaves the rest loadable. The language and the limit may be
    // absent, yet a bad value in either still condemns the file, so optional does not mean ignored
    // when wrong.
    const std::vector<Case> cases = {
        {"not JSON", [] { return std::string("{\"globalMode\": \"Armed (Hold & Ask)\", \"vaults\": ["); }},
        {"unknown mode title", [] { Json j = validConfig(); j["globalMode"] = "Armed"; return compactJson(j); }},
        {"no rules key", [] { Json j = validConfig(); j.erase("trustRules"); return compactJson(j); }},
        {"baseline hash not text", [] { Json j = validConfig(); j["persistenceBaselineHashes"]["/x"] = 1; return compactJson(j); }},
        {"unknown language", [] { Json j = validConfig(); j["appLanguage"] = "de"; return compactJson(j); }},
        {"a vault without mode", [] { Json j = validConfig(); j["vaults"][0].erase("mode"); return compactJson(j); }},
        {"limit not a number", [] { Json j = validConfig(); j["maxAccessLogEvents"] = "500"; return compactJson(j); }},
    };
    for (const auto& c : cases) {
        CoordinatorHarness h;
        const std::string damaged = c.text();
        h.writeConfigText(damaged);
        // Unsettled, so that the damaged bytes can be compared before anything has had a chance to
        // save.
        auto coordinator = h.makeUnsettled();
        EXPECT_EQ(coordinator->globalMode.get(), VaultProtectionMode::armedHold) << c.what;
        EXPECT_EQ(coordinator->vaults.get(), VaultCatalog::defaultVaults()) << c.what;
        // The damaged configurations still say false here in most cases, so true proves that no
        // part of a refused file is applied, even where the bad value sits in an unrelated key.
        EXPECT_TRUE(coordinator->confirmBeforeQuit.get()) << c.what;
        EXPECT_EQ(coordinator->maxAccessLogEvents.get(), 500) << c.what;
        EXPECT_EQ(h.readConfigText(), damaged) << c.what << ": untouched until a save";

        // The first save after the refusal. It must move the old bytes away before writing; in the
        // other order the user's only copy would be lost.
        coordinator->confirmBeforeQuit.set(false);
        const auto aside = h.setAsideFiles();
        ASSERT_EQ(aside.size(), 1u) << c.what;
        std::ifstream in(h.storage + "/" + aside[0], std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, damaged) << c.what;
        EXPECT_EQ(h.savedConfig()["confirmBeforeQuit"], false) << c.what;

        // A second save replaces a file the coordinator wrote itself. If the refusal were not
        // cleared after the first one, good files would pile up beside the damaged one.
        coordinator->confirmBeforeQuit.set(true);
        EXPECT_EQ(h.setAsideFiles().size(), 1u) << "only the unusable file is set aside";
    }
}

TEST(ConfigurationTest, TheLoadFollowsNoLinkAndReadsOnlyARegularFile) {
    {
        CoordinatorHarness h;
        const std::string target = h.root + "/elsewhere.json";
        std::ofstream(target) << compactJson(validConfig());
        // The storage folder does not exist until something is saved, so the test has to create it
        // before it can place a link there.
        std::filesystem::create_directories(h.storage);
        std::filesystem::create_symlink(target, h.configPath());
        auto c = h.make();
        EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::armedHold) << "a link is not followed";
        c->confirmBeforeQuit.set(false);
        ASSERT_EQ(h.setAsideFiles().size(), 1u);
        EXPECT_TRUE(std::filesystem::is_symlink(h.storage + "/" + h.setAsideFiles()[0])) << "moved as the link";
        EXPECT_EQ(parseJson([&] {
                      std::ifstream in(target);
                      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                  }())
                      .value(),
                  validConfig())
            << "the link's target is never written";
        EXPECT_FALSE(std::filesystem::is_symlink(h.configPath()));
    }
    {
        CoordinatorHarness h;
        std::filesystem::create_directories(h.storage);
        // Opening a FIFO for reading normally waits until some process opens it for writing, and
        // here none does.
        ASSERT_EQ(mkfifo(h.configPath().c_str(), 0600), 0);
        // A FIFO must not hang the load.
        auto built = std::async(std::launch::async, [&] { return h.make(); });
        // get() has no time limit of its own, so readiness is checked first.
        ASSERT_EQ(built.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto c = built.get();
        EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::armedHold);
        c->confirmBeforeQuit.set(false);
        EXPECT_EQ(h.setAsideFiles().size(), 1u);
        EXPECT_EQ(h.savedConfig()["confirmBeforeQuit"], false);
    }
    {
        CoordinatorHarness h;
        std::filesystem::create_directories(h.configPath());  // a folder where the file should be
        auto c = h.make();
        c->confirmBeforeQuit.set(false);
        // A regular file cannot take the name of an existing folder, so this save can only succeed
        // once the folder has been put out of the way.
        EXPECT_EQ(h.savedConfig()["confirmBeforeQuit"], false);
    }
}

TEST(ConfigurationTest, AnUnreadableFileOfOursIsKeptAside) {
    // Root can read a file whatever its mode, so the refusal can only be provoked without
    // privileges. The body returns a text naming the step that failed, and EXPECT_EQ prints it.
    EXPECT_EQ(testing::runUnprivileged([]() -> std::string {
                  CoordinatorHarness h;
                  h.writeConfigText(compactJson(validConfig()));
                  chmod(h.configPath().c_str(), 0);
                  auto c = h.make();
                  if (c->globalMode.get() != VaultProtectionMode::armedHold) return "an unreadable file was applied";
                  c->confirmBeforeQuit.set(false);
                  if (h.setAsideFiles().size() != 1) return "the unreadable file was not set aside";
                  const std::string aside = h.storage + "/" + h.setAsideFiles()[0];
                  // Moving a file keeps its mode, so the test has to give itself read access
                  // before it can compare the contents.
                  chmod(aside.c_str(), 0600);
                  std::ifstream in(aside);
                  auto kept = parseJson(std::string(std::istreambuf_iterator<char>(in), {}));
                  if (!kept || *kept != validConfig()) return "the set-aside bytes differ";
                  if (h.savedConfig()["confirmBeforeQuit"] != false) return "the new file was not written";
                  return "";
              }),
              "");
}

TEST(ConfigurationTest, AFileOwnedBySomeoneElseIsNotLoaded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    CoordinatorHarness h;
    h.writeConfigText(compactJson(validConfig()));
    // Root could still read this file, so a plain failure to open cannot explain the refusal; the
    // owner itself has to be checked.
    ASSERT_EQ(chown(h.configPath().c_str(), 65534, 65534), 0);
    auto c = h.make();
    EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::armedHold);
    c->confirmBeforeQuit.set(false);
    EXPECT_EQ(h.setAsideFiles().size(), 1u);
    EXPECT_EQ(h.savedConfig()["confirmBeforeQuit"], false);
}

// Others could have written it: our mode must not come from there.
TEST(ConfigurationTest, AFileOthersMayWriteIsKeptAside) {
    // Write access for both group and others, then for the group alone, then for others alone: a
    // check that missed either bit would let one of these through.
    for (const mode_t mode : {0666, 0620, 0602}) {
        SCOPED_TRACE(mode);
        CoordinatorHarness h;
        h.writeConfigText(compactJson(validConfig()));
        ASSERT_EQ(chmod(h.configPath().c_str(), mode), 0);
        auto c = h.make();
        EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::armedHold);
        c->confirmBeforeQuit.set(false);
        ASSERT_EQ(h.setAsideFiles().size(), 1u);
        // The new file gets the private mode and does not inherit the loose one of the file it
        // replaces.
        EXPECT_EQ(permissionBits(h.configPath()), 0600u);
    }
    CoordinatorHarness h;
    h.writeConfigText(compactJson(validConfig()));
    ASSERT_EQ(chmod(h.configPath().c_str(), 0644), 0);  // readable by others is fine
    EXPECT_EQ(h.make()->globalMode.get(), VaultProtectionMode::watchOnly);
}

// A save killed half-way leaves its temporary file; the next start removes it and loads the
// configuration that was in place.
TEST(ConfigurationTest, AWriterKilledMidWriteLeavesNoTemporaryAfterTheNextStart) {
    CoordinatorHarness h;
    h.writeConfigText(compactJson(validConfig()));
    // Counts by the name prefix of the temporary files. The parent calls it while the child is
    // writing, and again once the child is dead.
    auto temporaries = [&] {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(h.storage))
            if (entry.path().filename().string().starts_with(".config.json.")) ++count;
        return count;
    };
    // Eight MiB of spaces (8 << 20 is 8388608) make each write last long enough to be interrupted.
    // Trailing blanks are still valid JSON, so whichever complete copy is in place after the kill
    // loads as the same configuration.
    const std::string bytes = compactJson(validConfig()) + std::string(8 << 20, ' ');
    // Seeing a temporary file is not enough, as the write may finish before the signal lands. The
    // condition counts again after the child has been reaped, and up to 20 attempts are made until
    // one file really stays behind.
    for (int attempt = 0; attempt < 20 && temporaries() == 0; ++attempt) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The child never leaves this loop, so it cannot run on into the rest of the test;
            // only the signal ends it.
            for (;;) AtomicFile::write(h.configPath(), bytes, 0600);
        }
        // Polls every half millisecond, 2000 times at most, so about a second passes before an
        // attempt is given up.
        for (int i = 0; i < 2000 && temporaries() == 0; ++i) usleep(500);
        ::kill(writer, SIGKILL);  // our own child
        int status = 0;
        // Waiting for the child guarantees that it has stopped touching the folder, which makes
        // the next count final.
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
    }
    ASSERT_GT(temporaries(), 0u) << "no write was caught half-way";
    auto c = h.make();
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::watchOnly);
}

TEST(ConfigurationTest, SavingWhenTheFolderCannotBeWrittenChangesNothingInMemory) {
    EXPECT_EQ(testing::runUnprivileged([]() -> std::string {
                  CoordinatorHarness h;
                  std::filesystem::create_directories(h.storage);
                  // The folder can be read and entered but not written. This binds only an
                  // unprivileged user, hence the wrapper.
                  chmod(h.storage.c_str(), 0500);
                  auto c = h.make();
                  c->setGlobalProtectionMode(VaultProtectionMode::watchOnly);
                  if (c->globalMode.get() != VaultProtectionMode::watchOnly) return "the mode was not kept in memory";
                  if (h.configExists()) return "a file appeared in a read-only folder";
                  chmod(h.storage.c_str(), 0700);
                  // Sets the value the coordinator already holds. The setter must save even so, or
                  // a change whose first save failed would stay in memory only.
                  c->setGlobalProtectionMode(VaultProtectionMode::watchOnly);
                  if (h.savedConfig()["globalMode"] != "Watch Only") return "the next save did not write";
                  return "";
              }),
              "");
}

TEST(ConfigurationTest, EntriesThatAreNotUtf8StayInMemoryButDoNotSpoilTheFile) {
    CoordinatorHarness h;
    auto c = h.make();
    TrustRule odd = rule();
    // The bytes ff and fe never occur in UTF-8. Below, c3 opens a two-byte sequence but is
    // followed by a bracket, which cannot continue it. The two cover a rule's path and a map key.
    odd.executablePath = "/tmp/\xff\xfe-binary";
    const TrustRule plain = rule();
    c->setPersistenceBaselineHashes({{"/home/\xc3(x", "00"}, {"/home/ok", "11"}});
    c->trustRules.set({odd, plain});
    const Json saved = h.savedConfig();
    ASSERT_TRUE(saved.is_object()) << "the file still parses";
    ASSERT_EQ(saved["trustRules"].size(), 1u);
    EXPECT_EQ(saved["trustRules"][0]["id"], plain.id.string());
    EXPECT_EQ(saved["persistenceBaselineHashes"], (Json{{"/home/ok", "11"}}));
    // Only the saved copy leaves the odd rule out; it stays in force for as long as this
    // coordinator runs.
    EXPECT_EQ(c->trustRules.get().size(), 2u);
}

TEST(ConfigurationTest, TheDefaultFolderIsUnderTheUsersDataHome) {
    CoordinatorHarness h;
    const char* oldData = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. That pointer is
    // afterwards used only to tell a variable that was set from one that was not.
    const std::string saved = oldData ? oldData : "";
    const std::string data = h.root + "/data";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto options = h.options();
    // Without this the harness folder would be used and the environment never consulted.
    options.storageDirectory.reset();
    auto c = ProtectionCoordinator::make(options);
    // Restored before any check, because the environment is shared by the whole process. The save
    // below still lands in the data folder, so the path is settled while the coordinator is built
    // and not looked up again.
    if (oldData)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(c->storageDirectory(), data + "/Quellbarrow");
    c->confirmBeforeQuit.set(false);
    EXPECT_TRUE(std::filesystem::is_regular_file(data + "/Quellbarrow/config.json"));
    EXPECT_FALSE(h.configExists());
}

}  // namespace
}  // namespace qb
