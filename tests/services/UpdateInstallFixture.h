/*
 * Builds a signed installed bundle, a signed staged bundle and a matching manifest, and gives
 * tests a way to run the whole installation and look at what it left behind. The install helper
 * runs the updater on a worker thread while the calling thread drains the main queue, and it
 * gathers errors and callback calls into one outcome. Tests may alter the staged bundle or the
 * manifest before calling it. After a successful install with the default relaunch, awaitRelaunch
 * confirms that the new executable ran and collects the child process.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/BundleInfo.h"
#include "platform/MainQueue.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateManager.h"
#include "services/AutoUpdateSecurityPolicy.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"
#include "support/UpdateImage.h"

namespace qb::test {

// An installed release (1.4.2) in a temporary applications folder and a staged 2.0.0 in a
// session folder, both signed with the pinned key. The staged executable writes its pid into
// a marker file when it runs.
class UpdateInstallFixture : public ::testing::Test {
public:
    // At most one of the two errors is filled in, as they are set in separate catch handlers. If
    // the install returns normally, error has no value and otherError is empty.
    struct Outcome {
        std::optional<AutoUpdateError> error;
        std::string otherError;
        std::vector<std::string> calls;  // "prepare:<where>:<installed version>", "terminate:<where>"
    };

    UpdateInstallFixture() {
        ::chmod(scratch.path().c_str(), 0755);
        // Members with initialisers, such as key further down, are already built when this body
        // runs, so both bundles can be signed with it.
        installed = makeReleaseBundle(scratch.makeFolder("Applications"),
                                      {.version = "1.4.2", .build = "3", .executable = "#!/bin/sh\nexit 0\n"}, key);
        staged = makeReleaseBundle(scratch.makeFolder("Updates/session-TEST/Staged"),
                                   {.executable = "#!/bin/sh\necho $$ > " + scratch.at("relaunched") + "\n"}, key);
        // The version and build number have to agree with what the staged bundle carries by
        // default, 2.0.0 (57). With build number 58 here, the install is refused as a metadata
        // mismatch.
        manifest.schemaVersion = 1;
        manifest.version = "2.0.0";
        manifest.buildNumber = 57;
        manifest.downloadURL = "https://localhost/d/Quellbarrow-2.0.0.dmg";
        // Has the length of a SHA-256 digest in hex but belongs to no file here. The install
        // starts from a staged bundle and succeeds with this value.
        manifest.sha256 = std::string(64, 'a');
    }

    // Maps the expected team ID to this fixture's own public key, so bundles signed with key are
    // accepted by the manager and by a direct identity check.
    PublisherKeys keys() const { return {{AutoUpdateSecurityPolicy::expectedTeamID, key.publicKey()}}; }
    std::unique_ptr<AutoUpdateManager> manager() const {
        return std::make_unique<AutoUpdateManager>(std::nullopt, std::nullopt, scratch.at("Updates"), std::nullopt,
                                                   plain, keys());
    }

    // Gives no value when the bundle cannot be read. The prepare callback turns that into "none",
    // which is how a first installation shows up in the calls.
    static std::optional<std::string> versionAt(const std::string& bundle) {
        const auto info = BundleInfo::read(bundle);
        return info ? info->string("CFBundleShortVersionString") : std::nullopt;
    }

    // Runs the install on a worker while this thread serves the main queue, as the application's
    // event loop would.
    Outcome install(const std::string& target, const std::function<void(const std::string&)>& relaunch = {},
                    const std::function<void()>& duringPrepare = {}) {
        ManualMainQueue main;
        Outcome outcome;
        // Evaluated inside each callback, so the recorded word tells on which thread that callback
        // ran.
        const auto where = [&main] { return main.isCurrent() ? std::string("main") : std::string("other"); };
        const auto prepare = [&](const std::function<void()>& done) {
            // The version is read from disk at this moment, which shows whether the old bundle is
            // still in place when protection is handed over.
            outcome.calls.push_back("prepare:" + where() + ":" + versionAt(target).value_or("none"));
            // Runs before done is called, so a test can change the file system in the middle of an
            // installation.
            if (duringPrepare) duringPrepare();
            done();
        };
        const auto terminate = [&] { outcome.calls.push_back("terminate:" + where()); };
        const auto updater = manager();
        std::atomic<bool> done{false};
        std::thread worker([&] {
            // An exception that leaves a thread function ends the process, so both kinds are
            // caught here and stored for the caller.
            try {
                updater->installVerifiedStagedAppAndRelaunch(staged, manifest, target, main, prepare, relaunch,
                                                             terminate);
            } catch (const AutoUpdateError& e) {
                outcome.error = e;
            } catch (const std::exception& e) {
                outcome.otherError = e.what();
            }
            done = true;
        });
        // The worker waits for tasks it posts to this queue, so the queue must be drained for as
        // long as the worker runs; joining first would leave both threads waiting. The short sleep
        // keeps the loop from spinning.
        while (!done) {
            main.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.join();
        // Runs a task posted after the loop's last drain but before done was set, so its call
        // still appears in the outcome.
        main.drain();
        return outcome;
    }

    // Waits for the relaunched executable's marker and reaps that child; its pid, or 0.
    pid_t awaitRelaunch() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = std::filesystem::exists(scratch.at("relaunched")) ? readFile(scratch.at("relaunched")) : "";
            // The shell creates the file before echo writes to it, so an existing file may still
            // be empty. The trailing newline shows that the whole pid has arrived.
            if (!text.empty() && text.back() == '\n') {
                const pid_t pid = std::stoi(text);
                int status = 0;
                ::waitpid(pid, &status, 0);
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    // The updater's temporary copies have names starting with a dot, so an empty result means that
    // none were left in the folder.
    std::vector<std::string> hiddenEntries(const std::string& folder) const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().filename().string());
        return out;
    }

    std::string applications() const { return scratch.at("Applications"); }

    // Must stay declared ahead of plain, whose initialiser writes a file into it. Being first, it
    // is also destroyed after the other members.
    TempHome scratch;
    MainBundle plain = MainBundle::forExecutable(scratch.writeFile("build/quellbarrow", "x", 0755));
    signing::PrivateKey key = signing::PrivateKey::generate();
    std::string installed;
    std::string staged;
    UpdateManifest manifest;
};

}  // namespace qb::test
