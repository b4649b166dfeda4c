/*
 * Drives the updater through successful installs, refusals and failures, and checks after each
 * what is on disk and which callbacks ran. Most tests use the fixture's install helper, which
 * serves the main queue; one uses a queue that holds its tasks, to see what happens when the main
 * thread never runs them. Path validation and the mapping of write errors to user-facing errors
 * are tested directly through static methods. Cases that depend on missing write permission run in
 * an unprivileged child that reports its result as a string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SignedBundleIdentity.h"
#include "services/UpdateInstallFixture.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using E = AutoUpdateError;

class UpdateInstall : public test::UpdateInstallFixture {};

TEST_F(UpdateInstall, NewBundleReplacesTheOldOneAndIsRelaunched) {
    const auto outcome = install(installed);
    ASSERT_FALSE(outcome.error) << outcome.error->what();
    ASSERT_EQ(outcome.otherError, "");
    // Protection is handed over while the old bundle is still in place; termination comes last.
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"prepare:main:1.4.2", "terminate:main"}));
    EXPECT_EQ(versionAt(installed), "2.0.0");
    EXPECT_TRUE(SignedBundleIdentity(keys()).verifyBundle(installed).isValid);
    EXPECT_TRUE(hiddenEntries(applications()).empty());
    // The whole session folder goes, not just the staged bundle inside it.
    EXPECT_FALSE(fs::exists(scratch.at("Updates/session-TEST")));
    // A positive pid proves that the executable from the new bundle ran, since the old one writes
    // no marker.
    EXPECT_GT(awaitRelaunch(), 0);
}

// A main thread that holds the install's tasks until the test runs or drops them.
class HeldMainQueue final : public MainQueue {
public:
    void async(Task task) override {
        // The install posts from its worker while the test takes tasks from its own thread, so the
        // vector is guarded by the lock.
        std::lock_guard guard(lock_);
        tasks_.push_back(std::move(task));
        // Set after the task is stored and still under the lock, so a test that sees posted()
        // return true will find the task when it takes the list.
        posted_ = true;
    }
    // Delayed tasks are discarded, so nothing in this test can depend on a timer firing.
    TimerId asyncAfter(double, Task) override { return 0; }
    void cancel(TimerId) override {}
    bool isCurrent() const override { return false; }

    bool posted() const { return posted_; }
    // The tasks run after take has released the lock, so a task that posts again would not
    // deadlock. The count tells the test how many were still held.
    size_t runAll() {
        auto tasks = take();
        for (auto& task : tasks) task();
        return tasks.size();
    }
    void dropAll() { take(); }  // destroyed unrun, as by a queue that shuts down

private:
    std::vector<Task> take() {
        std::lock_guard guard(lock_);
        // Leaves an empty vector behind, so a task is handed out once and a second call returns
        // nothing.
        return std::exchange(tasks_, {});
    }
    std::mutex lock_;
    std::vector<Task> tasks_;
    std::atomic<bool> posted_{false};
};

TEST_F(UpdateInstall, AMainThreadThatDropsTheTaskOrIsGivenUpOnFailsTheInstallInsteadOfLeavingItWaiting) {
    // Covers both ways of ending the wait: the queue destroys the task without running it, or the
    // updater is told to stop waiting while the queue still holds it.
    for (const bool dropped : {true, false}) {
        HeldMainQueue main;
        const auto updater = manager();
        std::atomic<bool> prepared{false};
        std::string failure;
        std::thread worker([&] {
            try {
                updater->installVerifiedStagedAppAndRelaunch(staged, manifest, installed, main,
                                                             [&](const auto& done) {
                                                                 prepared = true;
                                                                 done();
                                                             },
                                                             {}, [] {});
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        // Gives the worker up to 60 seconds to copy and verify the bundle and post its first task;
        // acting earlier would not test an install that is already waiting.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!main.posted() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(main.posted());
        if (dropped)
            main.dropAll();
        else
            updater->abandonMainThreadWaits();
        // Returning from this join is part of the test, because an install that kept waiting would
        // hang here. It also makes failure readable without a lock.
        worker.join();
        EXPECT_FALSE(failure.empty()) << (dropped ? "dropped" : "abandoned");
        // After dropAll the queue is empty, so 0 tasks run. In the abandoned case the task is
        // still held, so 1 runs late, and it must not reach the prepare callback.
        EXPECT_EQ(main.runAll(), dropped ? 0u : 1u);
        EXPECT_FALSE(prepared) << "a task given up on does nothing when it runs late";
        EXPECT_EQ(versionAt(installed), "1.4.2");
        EXPECT_TRUE(hiddenEntries(applications()).empty()) << "the temporary copy is gone";
    }
}

TEST_F(UpdateInstall, FirstInstallMakesNoBackupAndAStagingFolderOutsideASessionStays) {
    // This folder is named kept, unlike session-TEST in the fixture, so the cleanup must not take
    // it for a session folder. The staged bundle is expected to be there at the end.
    const std::string elsewhere = scratch.makeFolder("Updates/kept/Staged");
    fs::rename(staged, elsewhere + "/Quellbarrow.app");
    staged = elsewhere + "/Quellbarrow.app";
    const std::string target = scratch.makeFolder("Fresh") + "/Quellbarrow.app";
    std::vector<std::string> relaunched;
    // Passing a relaunch callback replaces the default launch, so no process starts and there is
    // no child to wait for.
    const auto outcome = install(target, [&](const std::string& path) { relaunched.push_back(path); });
    ASSERT_FALSE(outcome.error) << outcome.error->what();
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"prepare:main:none", "terminate:main"}));
    EXPECT_EQ(relaunched, std::vector<std::string>{target});
    EXPECT_EQ(versionAt(target), "2.0.0");
    EXPECT_TRUE(hiddenEntries(scratch.at("Fresh")).empty());
    EXPECT_TRUE(fs::exists(staged));
}

TEST_F(UpdateInstall, FailedRelaunchKeepsTheNewBundleAndNeverTerminates) {
    // The callback throws a plain runtime_error, which must come through unchanged and so lands in
    // otherError. By then the new bundle is in place, and it is kept instead of being rolled back.
    const auto outcome = install(installed, [](const std::string&) { throw std::runtime_error("no display"); });
    EXPECT_EQ(outcome.otherError, "no display");
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"prepare:main:1.4.2"});
    EXPECT_EQ(versionAt(installed), "2.0.0");

    // The default relaunch of an executable that cannot run.
    const std::string broken =
        test::makeReleaseBundle(scratch.makeFolder("Broken"), {.executableMode = 0644}, key);
    try {
        AutoUpdateManager::launchReplacementApplicationInstance(broken);
        ADD_FAILURE() << "a file without execute permission was started";
    } catch (const E& e) {
        // Starting a file of mode 0644 fails with EACCES, whose system text is the message
        // expected here.
        EXPECT_EQ(e, E::relaunchFailed("Permission denied"));
    }
}

TEST_F(UpdateInstall, StagedCopyIsVerifiedAgainBeforeAnythingMoves) {
    // Added after signing, so the signature no longer matches the bundle's contents. Neither
    // callback may run, because the check comes before the handover.
    test::writeFile(staged + "/Contents/Resources/planted", "x");
    const auto outcome = install(installed);
    ASSERT_TRUE(outcome.error);
    // Only the kind is compared, which leaves the test independent of the details in the message.
    EXPECT_EQ(outcome.error->kind(), E::Case::codeSignatureVerificationFailed);
    EXPECT_TRUE(outcome.calls.empty());
    EXPECT_EQ(versionAt(installed), "1.4.2");
    EXPECT_TRUE(hiddenEntries(applications()).empty());

    // Versions are checked against the manifest again, too.
    fs::remove(staged + "/Contents/Resources/planted");
    // With the extra file gone the signature holds again, so the install gets as far as comparing
    // versions. The manifest now says 2.0.0 (58) while the bundle says 2.0.0 (57), and the error
    // names them in that order.
    manifest.buildNumber = 58;
    EXPECT_EQ(install(installed).error, E::bundleMetadataReplayMismatch("2.0.0 (58)", "2.0.0 (57)"));
}

TEST_F(UpdateInstall, LocationsThatCannotBeUpdatedInPlace) {
    // The dot segment, the step out of apps and the trailing slash all disappear from the result.
    EXPECT_EQ(AutoUpdateManager::resolveUntranslocatedBundleURL("/opt/./apps/../Quellbarrow.app/"),
              "/opt/Quellbarrow.app");
    // One path for each reason to refuse: no .app suffix, a place below /Volumes, an
    // AppTranslocation folder, a DerivedData folder, and a folder whose name merely ends in
    // DerivedData.
    for (const std::string path :
         {"/opt/Quellbarrow", "/Volumes/Quellbarrow/Quellbarrow.app", "/home/u/AppTranslocation/X/Quellbarrow.app",
          "/home/u/DerivedData/Build/Quellbarrow.app", "/home/u/QuellbarrowDerivedData/Quellbarrow.app"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(
            {
                try {
                    // The added "/./" has to be normalised away first, since the expected error
                    // carries the path without it.
                    AutoUpdateManager::validateTargetInstallBundleURL(path + "/./");
                } catch (const E& e) {
                    EXPECT_EQ(e, E::readOnlyOrTranslocatedInstallLocation(path));
                    // Thrown on so that EXPECT_THROW sees it. The inner handler checks the error's
                    // value, and the outer macro fails if nothing was thrown at all.
                    throw;
                }
            },
            E);
    }
}

TEST_F(UpdateInstall, FolderTheUserCannotWriteIsRefusedAtValidation) {
    const std::string folder = applications();
    ::chmod(folder.c_str(), 0755);
    // The folder's mode of 0755 lets other users read it but not write to it. The outcome exists
    // only in the child, so problems are turned into text for the parent to compare.
    const std::string result = testing::runUnprivileged([&]() -> std::string {
        const auto outcome = install(installed);
        if (outcome.error != E::installationWritePermissionDenied(folder))
            return "unexpected: " + std::string(outcome.error ? outcome.error->what() : outcome.otherError.c_str());
        if (!outcome.calls.empty()) return "a callback ran";
        return "";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(versionAt(installed), "1.4.2");
    EXPECT_TRUE(hiddenEntries(folder).empty());
}

TEST(UpdateInstallErrors, WriteFailuresPointAtTheRemedy) {
    const test::TempHome home;
    const std::string writable = home.makeFolder("apps");
    const std::string target = writable + "/Quellbarrow.app";
    const auto classify = [&](const std::exception& error, const std::string& parent) {
        return AutoUpdateManager::classifyBundleWriteError(error, target, parent);
    };
    // The generic category makes the code an errno value, as a failed file operation would report
    // it.
    const auto posix = [](int code) { return std::system_error(code, std::generic_category(), "/x"); };
    // An update error that says nothing about permissions passes through unchanged.
    EXPECT_EQ(classify(E::networkFailure("n"), writable), E::networkFailure("n"));
    // Written in capitals to show that the text is matched without regard to case.
    EXPECT_EQ(classify(E::stagingDirectoryInsecure("/x: OPERATION NOT PERMITTED"), writable),
              E::appManagementPermissionRequired(target));
    // The parent folder is writable here, so a denial cannot come from its permissions and the
    // error asks for app management. The last case in this test uses the same text with a locked
    // folder and gets the other answer.
    EXPECT_EQ(classify(E::stagingDirectoryInsecure("/x: Permission denied"), writable),
              E::appManagementPermissionRequired(target));
    EXPECT_EQ(classify(E::stagingDirectoryInsecure("/x: No space left on device"), writable),
              E::stagingDirectoryInsecure("/x: No space left on device"));
    EXPECT_EQ(classify(posix(EPERM), writable), E::appManagementPermissionRequired(target));
    // EPERM asks for app management, EACCES names the parent folder, and another code such as
    // ENOSPC keeps the system's own message.
    EXPECT_EQ(classify(posix(EACCES), writable), E::installationWritePermissionDenied(writable));
    EXPECT_EQ(classify(posix(ENOSPC), writable), E::installationWritePermissionDenied(posix(ENOSPC).what()));
    // The cause of a wrapping error counts too.
    try {
        try {
            throw posix(EPERM);
        } catch (...) {
            // The outer error says just "move failed"; the EPERM is attached as its nested cause,
            // so the classification has to look inside to find it.
            std::throw_with_nested(std::runtime_error("move failed"));
        }
    } catch (const std::exception& wrapped) {
        EXPECT_EQ(classify(wrapped, writable), E::appManagementPermissionRequired(target));
    }
    // "Permission denied" in a folder the user cannot write names the folder.
    const std::string locked = home.makeFolder("locked");
    ::chmod(home.path().c_str(), 0755);
    ::chmod(locked.c_str(), 0555);
    // Root could write to the folder despite its mode of 0555, so the check runs in the child. The
    // home was opened to 0755 above so that the child can reach the folder.
    EXPECT_EQ(testing::runUnprivileged([&]() -> std::string {
                  const auto got = AutoUpdateManager::classifyBundleWriteError(
                      E::stagingDirectoryInsecure("/x: Permission denied"), target, locked);
                  return got == E::installationWritePermissionDenied(locked) ? "" : got.what();
              }),
              "");
}

}  // namespace
}  // namespace qb
