// The Rules & Engine tab, offscreen, on a real coordinator in a temporary home.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "coordinator/LiveProtectionHarness.h"
#include "engine/EndpointSecurityBridge.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateStatus.h"
#include "services/UpdateManifest.h"
#include "support/FakeOpenPermissionGroup.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/controlcenter/rules/RulesAndSettingsView.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/ToggleSwitch.h"

namespace qb {
namespace {

// The whole text of a label, also of one drawn cut.
std::string shown(const QLabel* label) { return label->text().toStdString(); }
std::string shown(const ElidedLabel* label) { return label->text().toStdString(); }

// Entries come back in index order, so a position in the result can be compared with
// currentIndex(). An empty box gives an empty vector.
std::vector<std::string> items(const QComboBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
    return out;
}

// GoogleTest builds a new fixture for each test, so no setting or rule leaks from one test to the
// next. A view is a local of its test body and therefore goes before the signals and the
// coordinator it points to.
struct RulesAndSettingsViewTest : ::testing::Test {
    RulesAndSettingsViewTest() {
        // Work queued while the harness was built runs before the signals object exists, so a test
        // does not start with that work pending.
        harness.queue->drain();
        signals = std::make_unique<CoordinatorSignals>(harness.coordinator, harness.queue, harness.localization);
    }
    // The body runs before the members are destroyed, so monitoring ends while the signals and the
    // queue still exist. It stops the coordinator the harness holds by then, which may not be the
    // first one, as some tests replace it.
    ~RulesAndSettingsViewTest() override { harness.coordinator->stopMonitoring(); }

    // The context carries a raw pointer to the signals. A test that replaces them must do so
    // before it calls makeView(), or the view would keep a pointer to a deleted object.
    ControlCenterContext context() { return {harness.coordinator, signals.get(), harness.localization}; }
    // The system language list is passed in rather than read from the machine, so the text of the
    // Automatic entry does not depend on where the tests run.
    std::unique_ptr<RulesAndSettingsView> makeView(std::vector<std::string> system = {"en"}) {
        return std::make_unique<RulesAndSettingsView>(context(), std::move(system));
    }
    // Runs the queued work on the calling thread. Changes that are redrawn through the Qt event
    // loop need a processEvents() call as well.
    void settle() { harness.queue->drain(); }
    // After this call the tests read labels through widgets() again instead of keeping label
    // pointers from before the change, as a redraw may replace them.
    void setLanguage(AppLanguage language) {
        coordinator().appLanguage.set(language);
        settle();
    }
    // Looks the coordinator up at each call, so it also reaches the new one after a test has
    // replaced harness.coordinator.
    ProtectionCoordinator& coordinator() { return *harness.coordinator; }

    // Builds a rule from its varying parts. No vault ID means all vaults, no expiry means
    // permanent, and a PID binds the rule to one process, which keeps it off the rules card. The
    // creation time comes from the harness clock, so expiries given relative to that clock stay
    // consistent, and the random ID keeps two rules for the same program apart.
    TrustRule rule(std::string name, RuleAction action, std::optional<std::string> vaultID,
                   std::optional<Date> expiresAt = std::nullopt, std::optional<int32_t> pid = std::nullopt) {
        TrustRule r;
        r.id = Uuid::random();
        r.executablePath = "/usr/bin/" + name;
        r.processName = name;
        r.vaultID = std::move(vaultID);
        r.action = action;
        r.createdAt = harness.clock->now();
        r.expiresAt = expiresAt;
        r.allowedPID = pid;
        return r;
    }

    // Declared before the signals because members are destroyed in reverse order: the signals go
    // first, while the coordinator, queue and localization they were built on still exist.
    testing::LiveProtectionHarness harness;
    std::unique_ptr<CoordinatorSignals> signals;
};

TEST_F(RulesAndSettingsViewTest, TheLayersCardFollowsTheStatusInBothLanguages) {
    // One status with the detail text of the first row in each language. The kernel flag picks
    // that row's badge and tint.
    struct Case {
        EndpointSecurityStatus status;
        const char* english;
        const char* polish;
        bool kernel;
    };
    // Only the active kernel gate has the flag set; paused, missing privilege and error all share
    // the READY badge and the accent tint, so the detail text alone tells them apart. The error
    // case also shows that its message goes into both languages untranslated.
    const Case cases[] = {
        {EndpointSecurityStatus::activeKernelAuth(), "fanotify Kernel Open Authorization Active",
         "Autoryzacja otwarć w jądrze (fanotify) aktywna", true},
        {EndpointSecurityStatus::entitlementNotPresent(),
         "User-Space inotify + /proc Guard Active (Kernel Gate Needs Root)",
         "Ochrona inotify + /proc w przestrzeni użytkownika aktywna (bramka jądra wymaga roota)", false},
        {EndpointSecurityStatus::rootPrivilegesRequired(), "User-Space Guard Active (Run as Root for the Kernel Gate)",
         "Ochrona w przestrzeni użytkownika aktywna (bramka jądra wymaga roota)", false},
        {EndpointSecurityStatus::fullDiskAccessRequired(), "Root Needed for the Kernel Gate",
         "Bramka jądra wymaga uprawnień roota", false},
        {EndpointSecurityStatus::disabled(), "Paused", "Wstrzymano", false},
        {EndpointSecurityStatus::error("Subscribe failed"), "Fallback Guard Active (Subscribe failed)",
         "Aktywna ochrona zastępcza (Subscribe failed)", false},
    };
    // One view serves all cases, so the loop proves that an existing card follows changes, not
    // just that a new one reads the state correctly.
    auto view = makeView();
    for (const auto& c : cases) {
        // No settle() is needed here, as setLanguage() below drains the queue before any label is
        // read.
        coordinator().endpointSecurityStatus.set(c.status);
        for (const AppLanguage language : {AppLanguage::english, AppLanguage::polish}) {
            setLanguage(language);
            const bool polish = language == AppLanguage::polish;
            const auto& w = view->widgets();
            // An assertion that ends the test, because the lines below index up to row 3 and would
            // read past the end of a shorter list.
            ASSERT_EQ(w.layerDetails.size(), 4u);
            EXPECT_EQ(shown(w.layerDetails[0]), polish ? c.polish : c.english);
            EXPECT_EQ(shown(w.layerTitles[0]), polish ? "Uprawnienie otwarcia fanotify (FAN_OPEN_PERM)"
                                                      : "Linux fanotify Open Permission (FAN_OPEN_PERM)");
            EXPECT_EQ(shown(w.layerBadges[0]), c.kernel ? (polish ? "BLOKADA JĄDRA" : "KERNEL PRE-OPEN")
                                                        : (polish ? "GOTOWY" : "READY"));
            EXPECT_EQ(view->layerTint(0), c.kernel ? QBTheme::good() : QBTheme::accent());
            // Rows 1 and 3 keep their badges through all six statuses, even the disabled one: they
            // follow the protection mode and the hold keeper, and neither changes in this test.
            EXPECT_EQ(shown(w.layerBadges[1]), polish ? "AKTYWNY" : "ACTIVE");
            EXPECT_EQ(shown(w.layerBadges[3]), polish ? "UZBROJONY" : "ARMED");
        }
    }
    // Polish changes every other text of the header and the card.
    EXPECT_EQ(shown(view->widgets().title), "Reguły i silnik bezpieczeństwa Linuksa");
    // The loop ended on a Polish pass, so the view is still in Polish here without another switch.
    EXPECT_EQ(shown(view->widgets().layersCardTitle), "NATYWNE WARSTWY OCHRONY LINUKSA");
    EXPECT_EQ(shown(view->widgets().layerTitles[3]), "Bramka wstrzymywania procesów POSIX SIGSTOP oraz SIGCONT / SIGKILL");
    EXPECT_EQ(shown(view->widgets().diskAccessLabel), "PRZYZNANO");
}

TEST_F(RulesAndSettingsViewTest, TheHoldRowWarnsWhileNoKeeperRuns) {
    auto view = makeView();
    // Sets only the keeper flag. The protection mode and the kernel status stay as they were, so
    // the warning in row 3 can come from nothing else.
    coordinator().holdKeeperRuns.set(false);
    QCoreApplication::processEvents();  // redrawn one event-loop turn later
    EXPECT_EQ(shown(view->widgets().layerBadges[3]), "NO KEEPER");
    EXPECT_EQ(shown(view->widgets().layerDetails[3]),
              "No keeper process runs: nothing is frozen, as nothing would resume it if Quellbarrow ended");
    EXPECT_EQ(view->layerTint(3), QBTheme::warning());
    // The keeper is still missing while the language changes, so the warning text itself is
    // checked in Polish, not just the normal one.
    setLanguage(AppLanguage::polish);
    EXPECT_EQ(shown(view->widgets().layerBadges[3]), "BEZ OPIEKUNA");
    EXPECT_EQ(shown(view->widgets().layerDetails[3]),
              "Nie działa proces opiekuna: nic nie jest zamrażane, bo nic nie wznowiłoby procesu po zakończeniu "
              "Quellbarrow");

    // The way back is checked without a language change, so the flag alone must bring the armed
    // badge and the good tint back.
    coordinator().holdKeeperRuns.set(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(shown(view->widgets().layerBadges[3]), "UZBROJONY");
    EXPECT_EQ(view->layerTint(3), QBTheme::good());
}

TEST_F(RulesAndSettingsViewTest, DisabledModePausesTheUserSpaceRowsButTheHoldGateStaysArmed) {
    auto view = makeView();
    // Goes through the coordinator's method instead of setting globalMode directly, since the
    // method also stops monitoring. That is what puts Paused into the first row, whose text
    // follows the monitor's status.
    coordinator().setGlobalProtectionMode(VaultProtectionMode::disabled);
    settle();
    const auto& w = view->widgets();
    EXPECT_EQ(shown(w.layerDetails[0]), "Paused");  // monitoring stopped
    // Badge and detail differ on purpose in this row: the badge only tells an active kernel gate
    // from an inactive one, so a paused monitor still reads READY.
    EXPECT_EQ(shown(w.layerBadges[0]), "READY");
    EXPECT_EQ(view->layerTint(0), QBTheme::accent());
    // These two rows take their badge and tint from the protection mode, so both must turn muted
    // together.
    for (size_t row : {1u, 2u}) {
        EXPECT_EQ(shown(w.layerBadges[row]), "PAUSED");
        EXPECT_EQ(view->layerTint(row), QBTheme::textMuted());
    }
    // The hold row depends on the keeper process and not on the mode, so disabling protection
    // leaves it armed.
    EXPECT_EQ(shown(w.layerBadges[3]), "ARMED");
    EXPECT_EQ(view->layerTint(3), QBTheme::good());
    setLanguage(AppLanguage::polish);
    EXPECT_EQ(shown(view->widgets().layerBadges[1]), "WSTRZYMANY");
    EXPECT_EQ(shown(view->widgets().layerDetails[0]), "Wstrzymano");

    // Leaving the disabled mode is enough to make the user-space rows active again. Watch-only
    // counts as active here, with the same badge and tint as the stricter modes.
    coordinator().setGlobalProtectionMode(VaultProtectionMode::watchOnly);
    settle();
    EXPECT_EQ(shown(view->widgets().layerBadges[2]), "AKTYWNY");
    EXPECT_EQ(view->layerTint(2), QBTheme::good());
}

TEST_F(RulesAndSettingsViewTest, FullDiskAccessRowGrantedAndMissing) {
    auto view = makeView();
    // The harness starts with full disk access granted, so the first half needs no setup.
    EXPECT_EQ(shown(view->widgets().diskAccessDetail),
              "Granted — every process's open files (/proc/PID/fd) are directly observable.");
    // The granted label may be null, as the second half shows, so it is checked before it is read.
    ASSERT_NE(view->widgets().diskAccessLabel, nullptr);
    EXPECT_EQ(shown(view->widgets().diskAccessLabel), "GRANTED");

    coordinator().hasFullDiskAccess.set(false);
    settle();
    EXPECT_EQ(shown(view->widgets().diskAccessDetail),
              "Recommended for seeing vault files opened by every process: run as root.");
    // Without the access the label does not exist at all; it is not merely hidden or empty. Code
    // that reads this pointer has to allow for null.
    EXPECT_EQ(view->widgets().diskAccessLabel, nullptr);
}

TEST_F(RulesAndSettingsViewTest, RetentionListsHoldTheCurrentValueInOrder) {
    // The list has four fixed steps, 200, 500, 1000 and 2000. A stored value that is not among
    // them is added in its sorted place, so the picker can always show the current setting as
    // selected.
    auto view = makeView();
    struct Case {
        int64_t value;
        std::vector<std::string> entries;
        int selected;
    };
    // The shared ending of each entry, kept apart so that the cases show just the numbers that
    // differ.
    const std::string e = " events · max 3 days";
    const Case cases[] = {
        {500, {"200" + e, "500" + e, "1000" + e, "2000" + e}, 1},
        {750, {"200" + e, "500" + e, "750" + e, "1000" + e, "2000" + e}, 2},
        {10, {"10" + e, "200" + e, "500" + e, "1000" + e, "2000" + e}, 0},
        {2500, {"200" + e, "500" + e, "1000" + e, "2000" + e, "2500" + e}, 4},
    };
    // The same view goes through all values, so an added entry must also vanish again: after 750
    // the list for 10 has 10 at index 0 and no 750 left. The value 500 is a fixed step and adds no
    // second entry.
    for (const auto& c : cases) {
        coordinator().maxAccessLogEvents.set(c.value);
        settle();
        EXPECT_EQ(items(view->widgets().retentionPicker), c.entries) << c.value;
        // The index shifts with the added entry: 750 sits at 2, after 200 and 500, while 2500 goes
        // behind all four steps to index 4.
        EXPECT_EQ(view->widgets().retentionPicker->currentIndex(), c.selected) << c.value;
    }
    // The last case left 2500 stored, so the last entry is the added one, and it must be
    // translated like the fixed ones.
    setLanguage(AppLanguage::polish);
    EXPECT_EQ(items(view->widgets().retentionPicker).back(), "2500 zdarzeń · maks. 3 dni");
}

TEST_F(RulesAndSettingsViewTest, LanguageEntriesNameTheDetectedSystemLanguage) {
    // The detected system language and the language of the interface are independent: the first is
    // named inside the Automatic entry, the second decides the words around it.
    struct Case {
        std::vector<std::string> system;
        AppLanguage interface;
        std::string automatic;
    };
    // The first supported language in the list wins, and a region suffix is ignored. For de,
    // en_GB, pl the German entry is skipped and en_GB gives English, although Polish follows. An
    // empty list falls back to English.
    const Case cases[] = {
        {{"pl-PL", "en"}, AppLanguage::english, "Automatic (Linux — Polski)"},
        {{"pl-PL", "en"}, AppLanguage::polish, "Automatyczny (Linux — Polski)"},
        {{"de", "en_GB", "pl"}, AppLanguage::english, "Automatic (Linux — English)"},
        {{"en"}, AppLanguage::polish, "Automatyczny (Linux — English)"},
        {{}, AppLanguage::english, "Automatic (Linux — English)"},
    };
    // The system list is a constructor argument, so each case needs a view of its own.
    for (const auto& c : cases) {
        setLanguage(c.interface);
        auto view = makeView(c.system);
        EXPECT_EQ(items(view->widgets().languagePicker), (std::vector<std::string>{c.automatic, "English", "Polski"}));
        // Index 0 is the Automatic entry. An explicit language is set in each case, so the
        // selection must be 1 or 2 even where the detected language is the same one.
        EXPECT_EQ(view->widgets().languagePicker->currentIndex(), c.interface == AppLanguage::polish ? 2 : 1);
    }
}

TEST_F(RulesAndSettingsViewTest, EveryPreferenceReachesTheCoordinatorAndSurvivesARestart) {
    auto view = makeView();
    int modeSets = 0;
    const auto modeWatch = coordinator().globalMode.subscribe([&](VaultProtectionMode) { ++modeSets; });
    // Clears any call that subscribe() itself may have made, so that only changes caused by the
    // picker are counted.
    modeSets = 0;

    // Qt sends activated() when a user picks an entry, not when code calls setCurrentIndex().
    // Emitting it does not move the picker either, so the index checked further down must come
    // from the redraw.
    Q_EMIT view->widgets().policyPicker->activated(1);
    EXPECT_EQ(modeSets, 1);
    settle();  // the redraw selects the new entry without calling back
    EXPECT_EQ(modeSets, 1);
    EXPECT_EQ(coordinator().globalMode.get(), VaultProtectionMode::strictStop);
    EXPECT_EQ(view->widgets().policyPicker->currentIndex(), 1);
    // The callback holds a reference to the local counter, while the coordinator outlives this
    // test body, so the subscription must end here.
    coordinator().globalMode.unsubscribe(modeWatch);

    // Entry 2 of 200, 500, 1000, 2000 is 1000, so this also checks that an index is turned into
    // the right value.
    Q_EMIT view->widgets().retentionPicker->activated(2);
    settle();
    EXPECT_EQ(coordinator().maxAccessLogEvents.get(), 1000);

    // click() toggles the switch like a user does. The setting starts on, so one click turns it
    // off, and the switch must still agree with the coordinator after the redraw.
    view->widgets().confirmBeforeQuitSwitch->click();
    settle();
    EXPECT_FALSE(coordinator().confirmBeforeQuit.get());
    EXPECT_FALSE(view->widgets().confirmBeforeQuitSwitch->isChecked());

    view->widgets().autoUpdateSwitch->click();
    settle();
    EXPECT_FALSE(coordinator().autoUpdateEnabled.get());

    // This setting starts off, unlike the two before it. Besides the flag and the note, the
    // desktop file must really exist in the temporary home.
    view->widgets().launchAtLoginSwitch->click();
    settle();
    EXPECT_TRUE(coordinator().launchAtLoginEnabled.get());
    EXPECT_TRUE(view->widgets().launchAtLoginSwitch->isChecked());
    EXPECT_EQ(shown(view->widgets().launchAtLoginNote),
              "Active via autostart entry (~/.config/autostart/pro.quellbarrow.macos.desktop)");
    EXPECT_TRUE(std::filesystem::exists(harness.home.at(".config/autostart/pro.quellbarrow.macos.desktop")));

    // Entry 2 is Polish. The choice must reach both the stored setting and the localization
    // manager, whose active language is what the texts follow.
    Q_EMIT view->widgets().languagePicker->activated(2);
    settle();
    EXPECT_EQ(coordinator().appLanguage.get(), AppLanguage::polish);
    EXPECT_EQ(harness.localization->activeLanguage.get(), ResolvedLanguage::polish);
    EXPECT_EQ(shown(view->widgets().preferencesCardTitle), "PREFERENCJE ZASOBNIKA, JĘZYKA I OCHRONY");
    EXPECT_EQ(shown(view->widgets().launchAtLoginNote),
              "Aktywne przez wpis autostartu (~/.config/autostart/pro.quellbarrow.macos.desktop)");

    // A second coordinator on the same storage folder reads every setting back.
    auto options = harness.options();
    // The first coordinator is still alive, so the second one is kept from starting a monitor
    // beside it.
    options.autoStartMonitoring = false;
    // A localization manager of its own, starting from the system setting with English. Polish in
    // the second coordinator can then only come from the storage folder, not from a shared object.
    options.localization = LocalizationManager::make(AppLanguage::system, {"en"}, harness.queue);
    const auto second = ProtectionCoordinator::make(options);
    harness.settlePosture();
    EXPECT_EQ(second->globalMode.get(), VaultProtectionMode::strictStop);
    EXPECT_EQ(second->maxAccessLogEvents.get(), 1000);
    EXPECT_FALSE(second->confirmBeforeQuit.get());
    EXPECT_FALSE(second->autoUpdateEnabled.get());
    EXPECT_EQ(second->appLanguage.get(), AppLanguage::polish);
    EXPECT_TRUE(second->launchAtLoginEnabled.get());
}

TEST_F(RulesAndSettingsViewTest, AFailedAutostartChangeFlipsTheSwitchBackWithTheFailureNote) {
    // A file where the configuration folder belongs: the autostart folder cannot be made.
    { std::ofstream(harness.home.at(".config")) << "not a folder"; }
    // The regular file is written and closed before the view exists, so the click below is certain
    // to meet it.
    auto view = makeView();
    EXPECT_FALSE(view->widgets().launchAtLoginSwitch->isChecked());
    // A checkable Qt button changes its own state when clicked, before anyone knows whether the
    // change worked. The view therefore has to set it back itself when the coordinator reports a
    // failure.
    view->widgets().launchAtLoginSwitch->click();
    EXPECT_FALSE(view->widgets().launchAtLoginSwitch->isChecked());  // at once, before any redraw
    // Checked again after the queue has run, so a later redraw must not turn the switch on either.
    settle();
    EXPECT_FALSE(coordinator().launchAtLoginEnabled.get());
    EXPECT_FALSE(view->widgets().launchAtLoginSwitch->isChecked());
    // Only the beginning is compared, as the rest carries the reason for the failure.
    EXPECT_TRUE(shown(view->widgets().launchAtLoginNote).starts_with("Failed to update the autostart entry: "))
        << shown(view->widgets().launchAtLoginNote);
}

TEST_F(RulesAndSettingsViewTest, TheRulesCardListsStandingRulesInStoredOrder) {
    // The harness clock is used for every expiry below, so the rules count as valid or expired by
    // the same time the coordinator uses.
    const Date now = harness.clock->now();
    // 14:05 UTC on the next day.
    const double day = std::floor(now.unixSeconds() / 86400) + 1;
    // Whole days since the epoch plus one give the start of the next UTC day. With now at
    // 1700000000, the quotient is 19675.9, day is 19676, and the result is 1700006400 + 50400 +
    // 300 = 1700057100. Taking the next day keeps the expiry in the future at any hour.
    const Date tomorrow = Date::fromUnix(day * 86400 + 14 * 3600 + 5 * 60);
    // Four stored rules, three of them listed. The first is left out because of its PID, not its
    // expiry, so the stored index of each listed rule is one higher than its row. The expired
    // python3 rule stays listed until it is purged.
    coordinator().trustRules.set({
        rule("cat", RuleAction::allow, "shell.ssh", now.adding(60), 4242),  // bound to a held process
        rule("curl", RuleAction::allow, std::nullopt, tomorrow),
        rule("nc", RuleAction::deny, "pm.keychain"),
        rule("python3", RuleAction::allow, "custom.gone1234", now.adding(-5)),
    });
    auto view = makeView();
    // Taken again after each change below, so that the checks read the widgets as they are after
    // the redraw.
    const auto* w = &view->widgets();
    EXPECT_EQ(shown(w->rulesHeader), "ACTIVE USER ALLOW / DENY RULES (3)");
    // Ends the test on a wrong count, since the rows below are read by index.
    ASSERT_EQ(w->ruleFirstLines.size(), 3u);
    EXPECT_EQ(shown(w->ruleFirstLines[0]), "curl → All Vaults");
    EXPECT_EQ(shown(w->ruleSecondLines[0]), "/usr/bin/curl");
    EXPECT_EQ(shown(w->ruleExpiries[0]), "Expires 14:05");
    EXPECT_EQ(shown(w->ruleBadges[0]), "ALLOW");
    EXPECT_EQ(shown(w->ruleFirstLines[1]), "nc → GNOME Keyring & KWallet");
    EXPECT_EQ(shown(w->ruleBadges[1]), "DENY");
    EXPECT_EQ(w->ruleBadges[1]->palette().color(QPalette::WindowText), QBTheme::textOnTintedGround(QBTheme::critical()));
    EXPECT_EQ(shown(w->ruleExpiries[1]), "Permanent");
    EXPECT_EQ(shown(w->ruleFirstLines[2]), "python3 → custom.gone1234");  // its vault was removed

    setLanguage(AppLanguage::polish);
    w = &view->widgets();
    // The count and the order of the rows must be the same after the language change; only the
    // words around names and paths differ.
    EXPECT_EQ(shown(w->rulesHeader), "AKTYWNE REGUŁY UŻYTKOWNIKA ZEZWÓL / BLOKUJ (3)");
    EXPECT_EQ(shown(w->ruleFirstLines[0]), "curl → Wszystkie sejfy");
    EXPECT_EQ(shown(w->ruleFirstLines[1]), "nc → Baza kluczy GNOME i KWallet");
    EXPECT_EQ(shown(w->ruleBadges[0]), "ZEZWÓL");
    EXPECT_EQ(shown(w->ruleBadges[1]), "BLOKUJ");
    EXPECT_EQ(shown(w->ruleExpiries[0]), "Wygasa 14:05");
    EXPECT_EQ(shown(w->ruleExpiries[1]), "Stała");
    ASSERT_NE(w->purgeButton, nullptr);
    EXPECT_EQ(w->purgeButton->text().toStdString(), "Usuń wygasłe");

    // Delete the first listed rule, then purge the expired one.
    w->ruleDeleteButtons[0]->click();
    settle();
    w = &view->widgets();
    // Row 0 was curl, but stored entry 0 is cat. Deleting by row number would have removed cat;
    // the right result leaves cat, nc and python3, which puts nc at stored index 1.
    ASSERT_EQ(coordinator().trustRules.get().size(), 3u);
    EXPECT_EQ(coordinator().trustRules.get()[1].processName, "nc");
    ASSERT_EQ(w->ruleFirstLines.size(), 2u);
    EXPECT_EQ(shown(w->ruleFirstLines[0]), "nc → Baza kluczy GNOME i KWallet");
    // The python3 rule expired five seconds before the clock's now, so it goes. The rule for nc
    // has no expiry and must stay.
    w->purgeButton->click();
    settle();
    w = &view->widgets();
    ASSERT_EQ(w->ruleFirstLines.size(), 1u);
    EXPECT_EQ(shown(w->ruleFirstLines[0]), "nc → Baza kluczy GNOME i KWallet");
}

TEST_F(RulesAndSettingsViewTest, OnlyProcessBoundRulesShowTheEmptyText) {
    // The rule has no expiry, so its PID is the only reason for it to be left off the card.
    coordinator().trustRules.set({rule("cat", RuleAction::allow, "shell.ssh", std::nullopt, 4242)});
    auto view = makeView();
    EXPECT_EQ(shown(view->widgets().rulesHeader), "ACTIVE USER ALLOW / DENY RULES (0)");
    // With no row listed there is no purge button at all, so the pointer is null, and the empty
    // text takes the place of the rows.
    EXPECT_EQ(view->widgets().purgeButton, nullptr);
    ASSERT_NE(view->widgets().rulesEmptyText, nullptr);
    EXPECT_EQ(shown(view->widgets().rulesEmptyText),
              "No custom overrides active — only verified vault owner applications and CLI tools are permitted.");
    EXPECT_TRUE(view->widgets().ruleFirstLines.empty());
}

// A build without the publisher's key: nothing to check, switch or install; the saved setting
// itself stays as it was.
TEST_F(RulesAndSettingsViewTest, WithoutThePublishersKeyTheUpdateRowIsOffAndDisabled) {
    // Must come before the replacement below: the fixture's destructor stops only the coordinator
    // held at the end, which will be the new one.
    harness.coordinator->stopMonitoring();
    auto o = harness.options();
    // The empty PublisherKeys is what makes this manager keyless. It works in a folder of its own
    // inside the temporary home.
    o.autoUpdateManager = std::make_shared<AutoUpdateManager>(std::nullopt, std::nullopt, harness.home.at("keyless"),
                                                              std::nullopt, MainBundle{}, PublisherKeys{});
    harness.coordinator = ProtectionCoordinator::make(o);
    harness.settlePosture();
    // The old signals object was built on the replaced coordinator, so it has to be renewed before
    // a view takes a pointer to it.
    signals = std::make_unique<CoordinatorSignals>(harness.coordinator, harness.queue, harness.localization);
    auto view = makeView();
    const auto& w = view->widgets();
    EXPECT_TRUE(w.updateButtons.empty());
    EXPECT_EQ(w.feedLine, nullptr);
    // The switch still exists in this state, unlike the buttons and the feed line, but it is off
    // and cannot be clicked.
    ASSERT_NE(w.autoUpdateSwitch, nullptr);
    EXPECT_FALSE(w.autoUpdateSwitch->isChecked());
    EXPECT_FALSE(w.autoUpdateSwitch->isEnabled());
    EXPECT_EQ(shown(w.updateStatusLine), "Updates for this build come from your package manager.");
    // The stored setting is still on while the switch shows off. Drawing the row must not write
    // the displayed state back.
    EXPECT_TRUE(coordinator().autoUpdateEnabled.get());
    setLanguage(AppLanguage::polish);
    EXPECT_EQ(shown(view->widgets().updateStatusLine), "Aktualizacje tej wersji dostarcza menedżer pakietów.");
}

TEST_F(RulesAndSettingsViewTest, TheUpdateRowFollowsTheUpdateState) {
    auto view = makeView();
    // Brings the row up to date and then reads its buttons from left to right as text and enabled
    // state. Every check of the status line below relies on a buttons() call just before it, as
    // that call is what makes the redraw happen.
    auto buttons = [&] {
        settle();
        QCoreApplication::processEvents();  // the update state redraws one event-loop turn later
        std::vector<std::pair<std::string, bool>> out;
        for (const auto* b : view->widgets().updateButtons) out.emplace_back(b->text().toStdString(), b->isEnabled());
        return out;
    };
    using Buttons = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(buttons(), (Buttons{{"Check Now", true}}));
    EXPECT_TRUE(shown(view->widgets().feedLine).starts_with("Feed: " + coordinator().updateManifestFeedURLString()));
    EXPECT_TRUE(shown(view->widgets().feedLine).ends_with(" · Never restarts without your click"));

    // While a check runs the button stays in place but is disabled, so a second check cannot be
    // started from it.
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::checking());
    EXPECT_EQ(buttons(), (Buttons{{"Check Now", false}}));
    EXPECT_EQ(view->widgets().updateStatusLine->palette().color(QPalette::WindowText), QBTheme::textSecondary());

    // No App Management pane here: a missing permission leaves the retry.
    coordinator().lastAutoUpdateError.set(AutoUpdateError::appManagementPermissionRequired("denied"));
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::error("Update failed"));
    // updateActions() does offer an App Management action for this error, as the table at the end
    // shows. The view leaves it out on this platform, so only the retry remains.
    EXPECT_EQ(buttons(), (Buttons{{"Check Now", true}}));
    EXPECT_EQ(shown(view->widgets().updateStatusLine), "Update failed");
    EXPECT_EQ(view->widgets().updateStatusLine->palette().color(QPalette::WindowText), QBTheme::critical());

    // A staged update still on disk.
    const std::string staged = harness.home.writeFile("staged/Quellbarrow.app/marker", "x");
    // The row offers an install once a staged manifest and a path are both set. The file written
    // above lies inside the app folder, so its parent path is the folder itself, and that folder
    // exists on disk.
    UpdateManifest manifest;
    manifest.schemaVersion = 1;
    manifest.version = "2.0.0";
    coordinator().stagedUpdateManifest.set(manifest);
    coordinator().stagedUpdateAppURL.set(std::filesystem::path(staged).parent_path().string());
    // The status is still the error from before: a staged update replaces the retry with the two
    // actions on that update.
    EXPECT_EQ(buttons(), (Buttons{{"Show in File Manager", true}, {"Install & Restart", true}}));
    // Clearing the permission error changes nothing, which shows that the staged update and not
    // that error decides the buttons.
    coordinator().lastAutoUpdateError.set(std::nullopt);
    EXPECT_EQ(buttons(), (Buttons{{"Show in File Manager", true}, {"Install & Restart", true}}));

    // A deferred install offers the install alone, without the file manager button, although the
    // same update is still staged.
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::deferredPendingHeldAlerts("2.0.0", staged));
    EXPECT_EQ(buttons(), (Buttons{{"Install & Restart", true}}));
    EXPECT_TRUE(view->widgets().updateButtons[0]->look().fill == QBTheme::fillUnderWhiteText(QBTheme::accent()));  // prominent
    EXPECT_EQ(view->widgets().updateStatusLine->palette().color(QPalette::WindowText), QBTheme::warning());

    // Installing brings the check button back even though the staged update is still set, so the
    // status goes before the staged state.
    coordinator().autoUpdateStatus.set(AutoUpdateStatus::installing("2.0.0"));
    EXPECT_EQ(buttons(), (Buttons{{"Check Now", true}}));
    EXPECT_EQ(view->widgets().updateStatusLine->palette().color(QPalette::WindowText), QBTheme::good());
    // The status is read straight after the click without settling, so the call itself must have
    // left it unchanged.
    view->widgets().updateButtons[0]->click();  // a check while installing returns at once
    EXPECT_EQ(coordinator().autoUpdateStatus.get(), AutoUpdateStatus::installing("2.0.0"));

    setLanguage(AppLanguage::polish);
    EXPECT_EQ(buttons(), (Buttons{{"Sprawdź teraz", true}}));
    EXPECT_EQ(shown(view->widgets().updateStatusLine), "Instalowanie v2.0.0 i ponowne uruchamianie Quellbarrow…");
    EXPECT_TRUE(shown(view->widgets().feedLine).starts_with("Kanał: "));
}

// The root suite runs this as nobody: the kernel refuses the client, the user-space guard runs.
TEST_F(RulesAndSettingsViewTest, WithoutRootTheLayersCardShowsTheRefusedKernelClient) {
    // As root the kernel client could be accepted, and the refused status expected below would not
    // occur.
    if (::geteuid() == 0) GTEST_SKIP() << "an ordinary user's card; the root suite runs it as nobody";
    harness.restartWithRealMonitor();
    // Renewed after the restart and before the view, so that both work on the coordinator the
    // harness now holds.
    signals = std::make_unique<CoordinatorSignals>(harness.coordinator, harness.queue, harness.localization);
    // If the real monitor reports another status, the texts below would fail for a reason that has
    // nothing to do with the card, so the test ends here.
    ASSERT_EQ(coordinator().endpointSecurityStatus.get(), EndpointSecurityStatus::rootPrivilegesRequired());
    auto view = makeView();
    EXPECT_EQ(shown(view->widgets().layerDetails[0]), "User-Space Guard Active (Run as Root for the Kernel Gate)");
    EXPECT_EQ(shown(view->widgets().layerBadges[0]), "READY");
    EXPECT_EQ(view->layerTint(0), QBTheme::accent());
    EXPECT_EQ(shown(view->widgets().layerBadges[1]), "ACTIVE");
}

// A kernel gate whose start takes 2 s (as one held up by an exec connector that never answers)
// comes up after the coordinator's one copy of the status at 350 ms: the card shows it within a
// second all the same, and the main thread never waits for the monitor meanwhile.
TEST_F(RulesAndSettingsViewTest, AKernelGateThatComesUpLateShowsOnTheLayersCardWithinASecond) {
    using Clock = std::chrono::steady_clock;
    // The state is shared with the bridge's callback, which may run on another thread and is kept
    // by the bridge beyond this statement. Shared ownership keeps it alive for as long as the
    // callback needs it.
    auto group = std::make_shared<test::FakeOpenPermissionGroup::State>();
    // The moment the gate came up, as a raw clock count, because it is written by the opening
    // thread and read by the test. Zero means not yet.
    auto gateUp = std::make_shared<std::atomic<Clock::rep>>(0);
    // All options but the opener keep the bridge's own constants, so the slow start is the only
    // unusual thing about this gate.
    auto bridge = std::make_shared<EndpointSecurityBridge>(EndpointSecurityBridge::Options{
        .answerBudget = EndpointSecurityBridge::kAnswerBudget,
        .table = nullptr,
        .openGroup =
            [group, gateUp](int& error) {
                // The delay comes before the opening and the time is stored after it, so the
                // stored moment is never earlier than the gate itself.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                auto opened = test::FakeOpenPermissionGroup::opener(group)(error);
                gateUp->store(Clock::now().time_since_epoch().count());
                return opened;
            },
        .workers = EndpointSecurityBridge::kWorkers,
        .allowReuse = EndpointSecurityBridge::kAllowReuse,
        .denyReuse = EndpointSecurityBridge::kDenyReuse,
        .execSpacing = EndpointSecurityBridge::kExecSpacing});
    // Taken before the start, so a start that waits for the opener is counted in full.
    const auto started = Clock::now();
    harness.startWithRealMonitor(bridge);
    signals = std::make_unique<CoordinatorSignals>(harness.coordinator, harness.queue, harness.localization);
    auto view = makeView();
    // Half a second is past the single copy at 350 ms but well short of the two seconds the gate
    // needs, so that copy can only have seen the gate as not active.
    harness.queue->advance(0.5);  // the one-time copy, while the gate is still coming up
    // Had any step so far waited for the opener, at least two seconds would have passed. The limit
    // of one second leaves room on both sides.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << "the main thread waited for the monitor";
    // The expected text comes from the view's own row function with the current mode and keeper
    // state, so the test does not depend on the exact wording.
    const QString active = RulesAndSettingsView::layerRows(EndpointSecurityStatus::activeKernelAuth(),
                                                           coordinator().globalMode.get(),
                                                           coordinator().holdKeeperRuns.get(), ResolvedLanguage::english)[0]
                               .detail;
    // Proves that the card starts without the gate. Otherwise the loop below could end at once and
    // show nothing about a late change.
    EXPECT_NE(view->widgets().layerDetails[0]->text(), active);

    std::optional<Clock::time_point> shownAt;
    // Draining on this thread is what lets the card change, so the loop drains, looks and sleeps
    // for 10 ms. The measured moment is thus late by about one round at most, and ten seconds
    // bound the wait if the text never comes.
    while (!shownAt && Clock::now() - started < std::chrono::seconds(10)) {
        harness.queue->drain();
        if (view->widgets().layerDetails[0]->text() == active) shownAt = Clock::now();
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(shownAt) << "the card never showed the gate";
    // The card must not claim an active gate before the opener has stored its time. A zero here
    // would also make the difference below meaningless.
    ASSERT_NE(gateUp->load(), 0);
    const Clock::time_point up{Clock::duration(gateUp->load())};
    // Measured from the gate and not from the start: a gate up at 2.0 s must show before 3.0 s.
    EXPECT_LT(*shownAt - up, std::chrono::seconds(1));
    EXPECT_EQ(view->layerTint(0), QBTheme::good());
}

// No fixture is needed, as these functions work out their results from their arguments alone. Here
// the App Management action appears in the list, while the view may still leave it out.
TEST(RulesAndSettingsUpdateActionsTest, ButtonsAndTintByStatus) {
    using Kind = RulesAndSettingsView::UpdateAction::Kind;
    using View = RulesAndSettingsView;
    const auto appManagement = AutoUpdateError::appManagementPermissionRequired("denied");
    // The staged flag stands for an update that is ready on disk. It is given apart from the
    // status because the two can disagree, as in the error and installing cases.
    struct Case {
        const char* name;
        AutoUpdateStatus status;
        std::optional<AutoUpdateError> error;
        bool staged;
        std::vector<std::pair<Kind, bool>> actions;  // kind, enabled
        QColor tint;
    };
    // The staged flag matters in the error cases, where it replaces the check with two actions;
    // with installing the check is offered even though the flag is set. A permission error comes
    // first and is added to the other actions instead of replacing them.
    const Case cases[] = {
        {"checking", AutoUpdateStatus::checking(), std::nullopt, false, {{Kind::checkNow, false}},
         QBTheme::textSecondary()},
        {"idle", AutoUpdateStatus::idle(), std::nullopt, false, {{Kind::checkNow, true}}, QBTheme::textSecondary()},
        {"error, App Management", AutoUpdateStatus::error("x"), appManagement, false,
         {{Kind::appManagement, true}, {Kind::checkNow, true}}, QBTheme::critical()},
        {"error, staged", AutoUpdateStatus::error("x"), std::nullopt, true,
         {{Kind::showInFinder, true}, {Kind::installAndRestart, true}}, QBTheme::critical()},
        {"error, App Management and staged", AutoUpdateStatus::error("x"), appManagement, true,
         {{Kind::appManagement, true}, {Kind::showInFinder, true}, {Kind::installAndRestart, true}},
         QBTheme::critical()},
        {"deferred", AutoUpdateStatus::deferredPendingHeldAlerts("2.0.0", "/tmp/a"), std::nullopt, true,
         {{Kind::installAndRestart, true}}, QBTheme::warning()},
        {"ready", AutoUpdateStatus::readyToInstall("2.0.0", "/tmp/a"), std::nullopt, true,
         {{Kind::installAndRestart, true}}, QBTheme::good()},
        {"installing", AutoUpdateStatus::installing("2.0.0"), std::nullopt, true, {{Kind::checkNow, true}},
         QBTheme::good()},
        {"downloading", AutoUpdateStatus::downloading("2.0.0"), std::nullopt, false, {{Kind::checkNow, true}},
         QBTheme::warning()},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<Kind, bool>> got;
        for (const auto& a : View::updateActions(c.status, c.error, c.staged)) {
            got.emplace_back(a.kind, a.enabled);
            // Only the install button may stand out, in every case, so a row never draws attention
            // to two actions at once.
            EXPECT_EQ(a.prominent, a.kind == Kind::installAndRestart) << c.name;
        }
        EXPECT_EQ(got, c.actions) << c.name;
        // The tint takes the status alone: all three error cases are critical, whatever the error
        // and the staged flag are.
        EXPECT_EQ(View::updateStatusTint(c.status), c.tint) << c.name;
    }
    EXPECT_EQ(View::updateActionTitle(Kind::installAndRestart, ResolvedLanguage::polish).toStdString(),
              "Zainstaluj i uruchom ponownie");
    // The address goes into the line unchanged, between the fixed texts before and after it.
    EXPECT_EQ(View::feedLine("https://h/d/quellbarrow-latest.json", ResolvedLanguage::english).toStdString(),
              "Feed: https://h/d/quellbarrow-latest.json · Publisher team ID WQ3ZX9RM2P + SHA-256 · Never restarts without "
              "your click");
}

}  // namespace
}  // namespace qb
