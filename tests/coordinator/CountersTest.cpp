/*
 * Checks the figures and quit texts that the coordinator works out from its state. Each test
 * builds a harness and a coordinator, writes the state that a figure depends on, and reads the
 * result back through the coordinator's own methods. Held events go in through
 * ingestDetectedEvent, while vaults, log entries, identity reports and audit items are set
 * directly. The numbers therefore depend only on what the test put there, on the harness's clock
 * and home folder, and in one test on the process's time zone.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "coordinator/CoordinatorHarness.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;
using testing::event;
using testing::EventSpec;

// Gives every event its own pid, counting up from 7000, because a second held report for a process
// that is already pending is dropped as a duplicate. With a count of 0 nothing is ingested and the
// pending list stays empty.
void pendOn(ProtectionCoordinator& c, size_t count, Date now) {
    for (size_t i = 0; i < count; ++i) {
        EventSpec s;
        s.pid = static_cast<int32_t>(7000 + i);
        s.verdict = AccessVerdict::held;
        s.held = true;
        s.timestamp = now;
        c.ingestDetectedEvent(event(s), std::nullopt);
    }
}

TEST(CountersTest, QuitTextsInBothLanguages) {
    const std::string enVaults = "Quitting Quellbarrow will disarm real-time secret monitoring across 12 protected vaults "
                                 "(browsers, password managers, keyrings, and shell keys).";
    const std::string plVaults = "Zamknięcie Quellbarrow wyłączy ochronę sekretów w czasie rzeczywistym dla 12 chronionych "
                                 "sejfów (przeglądarki, menedżery haseł, bazy kluczy oraz klucze powłoki).";
    // Polish needs three forms: one for 1, another for numbers ending in 2 to 4, and a third for
    // the rest. The teens take the third form, so 12 uses "many" although 22 uses "few".
    const std::string one = "wstrzymany proces oczekujący na Twoją decyzję zostanie wznowiony";
    const std::string few = "wstrzymane procesy oczekujące na Twoją decyzję zostaną wznowione";
    const std::string many = "wstrzymanych procesów oczekujących na Twoją decyzję zostanie wznowionych";
    struct Case {
        size_t frozen;
        std::string english;
        std::string polish;
    };
    const std::vector<Case> cases = {
        {0, "", ""},
        {1, "\n\nWarning: 1 currently frozen process awaiting your verdict will be resumed on exit.",
         "\n\nOstrzeżenie: 1 aktualnie " + one + " przy wyjściu."},
        {2, "\n\nWarning: 2 currently frozen processes awaiting your verdict will be resumed on exit.",
         "\n\nOstrzeżenie: 2 aktualnie " + few + " przy wyjściu."},
        {5, "\n\nWarning: 5 currently frozen processes awaiting your verdict will be resumed on exit.",
         "\n\nOstrzeżenie: 5 aktualnie " + many + " przy wyjściu."},
        {12, "\n\nWarning: 12 currently frozen processes awaiting your verdict will be resumed on exit.",
         "\n\nOstrzeżenie: 12 aktualnie " + many + " przy wyjściu."},
        {22, "\n\nWarning: 22 currently frozen processes awaiting your verdict will be resumed on exit.",
         "\n\nOstrzeżenie: 22 aktualnie " + few + " przy wyjściu."},
    };
    for (const auto& c : cases) {
        CoordinatorHarness h;
        auto co = h.make();
        pendOn(*co, c.frozen, h.clock->now());
        // Stops the test if an event was dropped, since the texts below would then be compared for
        // the wrong number.
        ASSERT_EQ(co->pendingHeldEvents.get().size(), c.frozen);
        EXPECT_EQ(co->quitConfirmationDetails(ResolvedLanguage::english),
                  (QuitConfirmationDetails{"Quit Quellbarrow and Stop Protection?", enVaults + c.english}))
            << c.frozen;
        EXPECT_EQ(co->quitConfirmationDetails(ResolvedLanguage::polish),
                  (QuitConfirmationDetails{"Zakończyć Quellbarrow i wyłączyć ochronę?", plVaults + c.polish}))
            << c.frozen;
    }
}

// Safari, Apple Notes and Messages stay armed in every case: they guard nothing on Linux.
TEST(CountersTest, TheVaultCountFollowsTheVaultsOwnModesOnly) {
    // The English sentence keeps one form for every count, while the Polish one changes for
    // exactly 1.
    struct Case {
        size_t keepArmed;
        const char* english;
        const char* polish;
    };
    const std::vector<Case> cases = {
        {0, "across 0 protected vaults", "dla 0 chronionych sejfów"},
        {1, "across 1 protected vaults", "dla 1 chronionego sejfu"},
        {2, "across 2 protected vaults", "dla 2 chronionych sejfów"},
    };
    for (const auto& c : cases) {
        CoordinatorHarness h;
        auto co = h.make();
        auto list = co->vaults.get();
        size_t armed = 0;
        for (auto& vault : list) {
            if (!vault.hasLinuxCounterpart()) continue;
            // Arms the first keepArmed vaults in list order and disables the rest. With keepArmed
            // 1, the first vault sees 0 < 1 and is armed, and the next sees 1 < 1 and is disabled.
            vault.mode = armed < c.keepArmed ? VaultProtectionMode::armedHold : VaultProtectionMode::disabled;
            if (vault.mode == VaultProtectionMode::armedHold) ++armed;
        }
        co->vaults.set(list);
        // A count that followed the global mode would now give 0 for all three cases.
        co->globalMode.set(VaultProtectionMode::disabled);
        EXPECT_EQ(co->activeProtectedVaultCount(), static_cast<int>(c.keepArmed));
        EXPECT_NE(co->quitConfirmationDetails(ResolvedLanguage::english).message.find(c.english), std::string::npos);
        EXPECT_NE(co->quitConfirmationDetails(ResolvedLanguage::polish).message.find(c.polish), std::string::npos);
    }
}

TEST(CountersTest, ThreatsBlockedTodayCountsHeldAndStoppedEventsOfTheLocalDay) {
    // The day boundary is local midnight, so the zone must be fixed before any local time is
    // computed; tzset makes the C library read the new value.
    setenv("TZ", "Europe/Warsaw", 1);
    tzset();
    CoordinatorHarness h;
    // 2024-05-01 10:00 local time.
    h.clock->setNow(Date::fromUnix(1714550400));
    auto co = h.make();
    const Date now = h.clock->now();
    auto logged = [&](AccessVerdict verdict, double secondsAgo) {
        EventSpec s;
        s.verdict = verdict;
        s.timestamp = now.adding(-secondsAgo);
        return event(s);
    };
    // At 10:00 local time, 10 * 3600 - 1 seconds ago is 00:00:01 today and 10 * 3600 + 1 is
    // 23:59:59 yesterday. That leaves one stopped and one held event, hence 2.
    co->accessLog.set({
        logged(AccessVerdict::stopped, 60),
        logged(AccessVerdict::held, 10 * 3600 - 1),  // just after local midnight
        logged(AccessVerdict::held, 10 * 3600 + 1),  // yesterday
        logged(AccessVerdict::allowed, 60),
        logged(AccessVerdict::watched, 60),
    });
    EXPECT_EQ(co->threatsBlockedTodayCount(), 2);
    // The environment belongs to the whole process, so later tests would otherwise inherit this
    // zone.
    unsetenv("TZ");
    tzset();
}

TEST(CountersTest, InstalledHijackedAndInsecureCounts) {
    CoordinatorHarness h;
    auto co = h.make();
    EXPECT_EQ(co->installedVaultCount(), 0);
    // The folders appear after the coordinator was made, so the count has to look at the disk when
    // asked.
    std::filesystem::create_directories(h.home + "/.ssh");
    std::filesystem::create_directories(h.home + "/.gnupg");
    EXPECT_EQ(co->installedVaultCount(), 2);
    co->setVaultMode("shell.gnupg", VaultProtectionMode::disabled);
    EXPECT_EQ(co->installedVaultCount(), 1) << "a disabled vault is not counted";

    AppIdentityReport hijacked;
    hijacked.health = IdentityHealth::tamperedOrHijacked;
    AppIdentityReport fine;
    fine.health = IdentityHealth::verified;
    // The same report twice counts twice: entries are counted, not distinct apps.
    co->identityReports.set({hijacked, fine, hijacked});
    EXPECT_EQ(co->hijackedAppsCount(), 2);

    CredentialAuditItem insecure;
    insecure.exists = true;
    insecure.isSecure = false;
    CredentialAuditItem missing;
    missing.exists = false;
    missing.isSecure = false;
    CredentialAuditItem secure;
    secure.exists = true;
    secure.isSecure = true;
    // An item that does not exist is left out even though it is marked not secure.
    co->credentialAuditItems.set({insecure, missing, secure});
    EXPECT_EQ(co->insecureCredentialsCount(), 1);
}

}  // namespace
}  // namespace qb
