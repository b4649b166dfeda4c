/*
 * Checks what a coordinator does as it is built: what it starts, which saved settings it applies
 * and what it writes to its storage folder. Each test sets up a harness, calls make() and then
 * looks at the fakes, the live settings or the config file. Assigning a setting saves the file as
 * a side effect, so several tests use the file's presence as their evidence. The load test instead
 * counts renames through inotify, because presence alone cannot tell one save from several.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include "coordinator/CoordinatorHarness.h"
#include "models/VaultCatalog.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;

TEST(StartupTest, WithoutMonitoringNothingStartsAndNothingIsArmed) {
    CoordinatorHarness h;
    auto c = h.make(/*autoStartMonitoring=*/false, /*underTests=*/false);
    EXPECT_EQ(c->endpointSecurityStatus.get(), EndpointSecurityStatus::disabled());
    EXPECT_FALSE(c->isLogMaintenanceArmed());
    EXPECT_FALSE(c->hasWakeObserver());
    EXPECT_FALSE(c->hasAppActiveObserver());
    // An hour of queue time gives a delayed start the chance to show itself.
    h.queue->advance(3600);
    EXPECT_EQ(h.monitor->starts, 0);
    EXPECT_EQ(h.monitor->probes, 1) << "only the start-up's posture refresh probes";
}

TEST(StartupTest, ReadsAndWritesOnlyItsStorageFolder) {
    CoordinatorHarness h;
    auto c = h.make();
    // Assigning a setting forces a save, so there is a file to find.
    c->confirmBeforeQuit.set(false);
    EXPECT_EQ(c->storageDirectory(), h.storage);
    EXPECT_TRUE(h.configExists());
    size_t files = 0;
    // Beside the harness's own stand-in for the kernel's Yama setting.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(h.root))
        files += entry.is_regular_file() && entry.path() != h.ptraceScopeFile();
    EXPECT_EQ(files, 1u);
}

TEST(StartupTest, AppliesTheSavedLanguage) {
    CoordinatorHarness h;
    {
        auto c = h.make();
        c->appLanguage.set(AppLanguage::polish);
    }
    // The new manager prefers the system language, here English, so Polish can only come from the
    // saved file.
    h.localization = LocalizationManager::make(AppLanguage::system, {"en"}, h.queue);
    auto c = h.make();
    EXPECT_EQ(h.localization->preference(), AppLanguage::polish);
    EXPECT_EQ(h.localization->resolvedLanguage(), ResolvedLanguage::polish);
    c->appLanguage.set(AppLanguage::system);
    EXPECT_EQ(h.localization->resolvedLanguage(), ResolvedLanguage::english);
    EXPECT_EQ(h.savedConfig()["appLanguage"], "system");
}

// Every saved setting runs its side effects on each assignment, equal values included.
TEST(StartupTest, AssigningAnEqualValueStillSyncsAndSaves) {
    CoordinatorHarness h;
    auto c = h.make();
    c->globalMode.set(VaultProtectionMode::armedHold);
    EXPECT_TRUE(h.configExists());
    // With the file gone, its return proves that the next assignment saved.
    std::filesystem::remove(h.configPath());
    c->maxAccessLogEvents.set(500);
    EXPECT_TRUE(h.configExists());
    std::filesystem::remove(h.configPath());
    c->vaults.set(c->vaults.get());
    EXPECT_TRUE(h.configExists());
}

// Counts the files renamed into place under one name in a folder.
class RenameCounter {
public:
    RenameCounter(const std::string& folder, std::string name) : name_(std::move(name)) {
        // Non-blocking, so that the read loop in count() ends once no events are left instead of
        // waiting for the next one.
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~RenameCounter() { close(fd_); }
    int count() {
        // The bytes are read in place as inotify_event records, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len > 0 && name_ == e->name) ++count_;
                // Records vary in size: a fixed header followed by len bytes of null-padded name.
                // Stepping by the header alone would land inside the name.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count_;
    }

private:
    std::string name_;
    int fd_ = -1;
    // Adds up over calls, since reading an event removes it from the descriptor.
    int count_ = 0;
};

TEST(StartupTest, ALoadAppliesEveryValueAndThenWritesTheFileOnce) {
    CoordinatorHarness h;
    PersistedConfig config;
    config.globalMode = VaultProtectionMode::watchOnly;
    config.vaults = VaultCatalog::defaultVaults();
    config.vaults[2].mode = VaultProtectionMode::disabled;
    config.trustRules = {testing::rule(3)};
    config.appLanguage = AppLanguage::polish;
    config.maxAccessLogEvents = 4;
    h.writeConfigText(compactJson(config.toJson()));

    // Created after the test's own config is written and before make(), so the count covers the
    // load alone.
    RenameCounter renames(h.storage, "config.json");
    auto c = h.make();
    // Five loaded values are applied, yet they must lead to one save, not five.
    EXPECT_EQ(renames.count(), 1);
    const Json saved = h.savedConfig();
    EXPECT_EQ(saved["globalMode"], "Watch Only");
    EXPECT_EQ(saved["vaults"][2]["mode"], "Disabled");
    EXPECT_EQ(saved["trustRules"].size(), 1u);
    EXPECT_EQ(saved["appLanguage"], "pl");
    // The loaded 4 comes back as 10: too small a log limit is raised before it is saved.
    EXPECT_EQ(saved["maxAccessLogEvents"], 10);
    EXPECT_EQ(saved["confirmBeforeQuit"], true) << "absent preferences are written with their defaults";
    EXPECT_EQ(c->snapshotBox()->read().globalMode, VaultProtectionMode::watchOnly);
    EXPECT_EQ(c->snapshotBox()->read().rules, c->trustRules.get());
}

}  // namespace
}  // namespace qb
