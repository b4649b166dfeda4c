#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/ProtectionCoordinator.h"
#include "engine/CodeSignatureInspector.h"
#include "engine/EndpointSecurityBridge.h"
#include "engine/FileAccessMonitor.h"
#include "engine/PolicyEngine.h"
#include "engine/ProcessInspector.h"
#include "engine/ProcessInterceptor.h"
#include "platform/KeeperSupervisor.h"
#include "platform/MainQueue.h"
#include "platform/ProcessTable.h"
#include "platform/SessionEvents.h"
#include "platform/SignalSender.h"
#include "services/AutoStartManager.h"
#include "services/AutoUpdateManager.h"
#include "services/CredentialHardener.h"

namespace qb {

// What the protection system is built on. Everything that can signal a process is named here:
// the application passes the system's sender and process table, tests their guarded ones.
struct AppEnvironment {
    std::string homeDirectory;
    // The user's own home: the same folder in the application; tests that protect a temporary
    // home name the real one (empty: from the environment), so nothing outside theirs is watched.
    std::string realHomeDirectory;
    // $XDG_CONFIG_HOME as the application found it (empty: the home's .config).
    std::string configHome;
    SignalSender& signalSender;
    const ProcessTable& processTable;
    // The keeper program, which continues whatever we froze once our process has ended (empty:
    // none is started, and holds are made without one).
    std::string keeperExecutable;
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<SessionEvents> sessionEvents;
    std::shared_ptr<LocalizationManager> localization;
    // The coordinator's ways to the desktop: the install alert while processes wait for a
    // verdict, the application's one quit path after an install, the file manager's reveal.
    std::function<bool(const UpdateInstallConfirmation&)> confirmInstallWhilePending = nullptr;
    std::function<void()> requestTermination = nullptr;
    std::function<void(const std::string&)> revealInFileManager = nullptr;
    // Tests: the folder of "config.json" and the language list, in place of the user's.
    std::optional<std::string> storageDirectory = std::nullopt;
    std::optional<std::vector<std::string>> preferredLanguages = std::nullopt;
    // Tests: the executable the login item names, so a test binary is never registered.
    std::optional<std::string> executablePath = std::nullopt;
    // Tests: the kernel client to use (absent: a new one).
    std::shared_ptr<EndpointSecurityBridge> bridge = nullptr;
    // Tests: the engine and the coordinator arm no probe, prewarm or background timer.
    bool runningUnderTests = false;
};

// The long-lived services, built once in this order and kept for the life of the application.
struct AppServices {
    std::shared_ptr<const PolicyEngine> policyEngine;
    std::shared_ptr<ProcessInterceptor> interceptor;
    // Keeps a keeper program running (absent without a keeper program).
    std::shared_ptr<KeeperSupervisor> keeper;
    CodeSignatureInspector* signatureInspector = nullptr;
    std::shared_ptr<CredentialHardener> hardener;
    std::shared_ptr<AutoStartManager> autoStartManager;
    std::shared_ptr<AutoUpdateManager> autoUpdateManager;
    ProcessInspector* processInspector = nullptr;
    std::shared_ptr<EndpointSecurityBridge> bridge;
    std::shared_ptr<ProcessLifecycleMonitor> lifecycleMonitor;
    std::shared_ptr<FileAccessMonitor> monitor;
    // Built last, on all of the above; monitoring has started when it returns.
    std::shared_ptr<ProtectionCoordinator> coordinator;
};

// The one place where the application's protection system is put together.
AppServices composeProtection(const AppEnvironment& environment);

}  // namespace qb
