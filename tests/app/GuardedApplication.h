#pragma once

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppComposition.h"
#include "app/AppDelegate.h"
#include "app/QtMainQueue.h"
#include "app/QtSessionEvents.h"
#include "coordinator/LiveProtectionHarness.h"
#include "engine/EndpointSecurityBridge.h"
#include "platform/UserDirectories.h"
#include "support/ChildProcess.h"
#include "support/GuardedSignalSender.h"
#include "support/ProcessTableOverlay.h"
#include "support/TempHome.h"

namespace qb::testing {

// A kernel client that is refused, as for an ordinary user: the exec road freezes readers.
class RefusedBridge final : public EndpointSecurityBridge {
public:
    EndpointSecurityStatus status() const override { return EndpointSecurityStatus::disabled(); }
    EndpointSecurityStatus start(const std::vector<std::string>&, Handlers) override {
        return EndpointSecurityStatus::rootPrivilegesRequired();
    }
    bool updateMarkedPaths(const std::vector<std::string>&) override { return true; }
    void stop() override {}
};

// The application's own composition on a temporary home, with the signal guard and a process
// table that lists only this process's descendants: nothing else on the machine is watched or
// signalled. The main queue and session events are the application's Qt ones.
struct GuardedApplication {
    GuardedApplication() {
        table.limitListingToDescendants();
        sender.allowDescendants();
    }

    AppEnvironment environment() {
        return AppEnvironment{
            .homeDirectory = home.path(),
            .realHomeDirectory = UserDirectories::homeDirectory(),
            .configHome = {},
            .signalSender = sender,
            .processTable = table,
            .keeperExecutable = QB_KEEPER_PROGRAM,
            .mainQueue = mainQueue,
            .sessionEvents = sessionEvents,
            .localization = localization,
            .storageDirectory = home.at(".local/share/Quellbarrow"),
            .preferredLanguages = std::vector<std::string>{"en"},
            .executablePath = home.at("Applications/Quellbarrow.app/Contents/MacOS/quellbarrow"),
            .bridge = std::make_shared<RefusedBridge>(),
            .runningUnderTests = true,
        };
    }

    AppDelegate::Options delegateOptions() {
        return AppDelegate::Options{
            .runningUnderTests = false,
            .composeServices = [this] { return composeProtection(environment()); },
            .makeMenuBarController = {},
            .localization = localization,
        };
    }

    // Stops monitoring and turns the Qt event loop until the stop has reported back; false when
    // it did not within the timeout (as long as a stop that joins its threads on a loaded machine
    // may take).
    static bool stopMonitoringAndWait(ProtectionCoordinator& coordinator, int timeoutMs = 60000) {
        QEventLoop loop;
        bool stopped = false;
        coordinator.stopMonitoring([&] {
            stopped = true;
            loop.quit();
        });
        if (!stopped) {
            QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return stopped;
    }

    // `cat - KEY`: names the key and reads it once its input ends.
    LiveProtectionHarness::CatChild startCat(const std::string& path) {
        auto input = std::make_unique<Pipe>();
        auto output = std::make_unique<Pipe>();
        auto options = test::SpawnOptions::notWaiting();
        options.standardInput = input->readEnd;
        options.standardOutput = output->writeEnd;
        auto process = test::ChildProcess::spawn("/usr/bin/cat", {"cat", "-", path}, options);
        input->closeRead();
        output->closeWrite();
        return {std::move(process), std::move(input), std::move(output)};
    }

    test::TempHome home;
    test::GuardedSignalSender sender;
    test::ProcessTableOverlay table;
    std::shared_ptr<QtMainQueue> mainQueue = std::make_shared<QtMainQueue>();
    std::shared_ptr<QtSessionEvents> sessionEvents = std::make_shared<QtSessionEvents>();
    std::shared_ptr<LocalizationManager> localization =
        LocalizationManager::make(AppLanguage::english, {"en"}, mainQueue);
};

}  // namespace qb::testing
