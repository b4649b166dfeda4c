#pragma once

// Engine stand-ins for the coordinator benchmarks: nothing is watched and nothing is signalled.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/ProtectionCoordinator.h"

namespace qb::bench {

// Keeps the detection handler the coordinator hands it, so a benchmark can report through it.
class CapturingMonitor final : public FileAccessMonitoring {
public:
    void start(const std::vector<ProtectedVault>&, const std::string&, FreezePredicate, UnidentifiedOpenRule,
               DetectionHandler detection) override {
        onDetection = std::move(detection);
    }
    void updateVaults(const std::vector<ProtectedVault>&, const std::string&, DetectionHandler detection) override {
        onDetection = std::move(detection);
    }
    void stop(StopReport stopped) override {
        if (stopped) stopped();
    }
    EndpointSecurityStatus endpointSecurityStatus() const override { return EndpointSecurityStatus::disabled(); }
    bool hasFullDiskAccess() const override { return false; }
    bool refreshFullDiskAccessStatus() override { return false; }
    void recordAllowedPathAccess(const std::string&) override {}

    DetectionHandler onDetection;
};

// Answers every request as done and signals nothing.
class IdleInterceptor final : public ProcessInterception {
public:
    explicit IdleInterceptor(bool safeToSignal) : safeToSignal_(safeToSignal) {}
    InterceptOutcome holdProcess(int32_t, const std::string&, const std::optional<std::string>&) override {
        return InterceptOutcome::held();
    }
    InterceptOutcome resumeProcess(int32_t) override { return InterceptOutcome::resumed(); }
    InterceptOutcome terminateProcess(int32_t, const std::string&, const std::optional<std::string>&) override {
        return InterceptOutcome::stopped();
    }
    bool isSafeToSignal(int32_t, const std::string&, const std::optional<std::string>&) const override {
        return safeToSignal_;
    }
    bool standardInputIsTerminal(int32_t) const override { return false; }
    std::set<int32_t> currentlyHeldPIDs() const override { return {}; }
    std::optional<ProcessStartTime> heldProcessStartTime(int32_t) const override { return std::nullopt; }
    std::optional<ProcessStartTime> runningProcessStartTime(int32_t) const override { return std::nullopt; }
    void resumeAllHeldProcesses() override {}
    void resumeSuspendedSystemDaemons() override {}
    void setHoldChangeHandler(HoldChangeHandler) override {}

private:
    bool safeToSignal_;
};

// A coordinator under a scratch root on a virtual clock, with the stand-ins above; no timers.
inline CoordinatorOptions scratchCoordinatorOptions(const std::string& root, std::shared_ptr<VirtualClock> clock,
                                                    std::shared_ptr<ManualMainQueue> queue) {
    CoordinatorOptions options;
    options.homeDirectory = root + "/home";
    options.storageDirectory = root + "/storage";
    options.monitor = std::make_shared<CapturingMonitor>();
    options.interceptor = std::make_shared<IdleInterceptor>(true);
    options.mainQueue = queue;
    options.clock = std::move(clock);
    options.localization = LocalizationManager::make(AppLanguage::english, {"en"}, std::move(queue));
    options.preferredLanguages = std::vector<std::string>{"en"};
    options.executablePath = root + "/Quellbarrow";
    options.runningUnderTests = true;
    return options;
}

// A browser-like owner reading its store, with the facts a real record carries.
inline AccessEvent sampleOwnerEvent(int index, Date when) {
    ProcessInfoRecord actor;
    actor.pid = 10000 + index % 4000;
    actor.ppid = 1;
    actor.uid = 1000;
    actor.executablePath = "/usr/lib/chromium/chromium";
    actor.processName = "chromium";
    actor.arguments = {"/usr/lib/chromium/chromium", "--type=utility", "--utility-sub-type=network.mojom.NetworkService",
                       "--lang=en-US", "--service-sandbox-type=none"};
    actor.ancestry = {{1, "systemd", "/usr/lib/systemd/systemd"}, {2100, "chromium", "/usr/lib/chromium/chromium"}};
    actor.codeSignature.isSigned = true;
    actor.codeSignature.isValid = true;
    actor.codeSignature.isApplePlatformBinary = true;
    actor.codeSignature.bundleID = "chromium";
    actor.codeSignature.signingAuthority = "Debian";
    const AccessVerdict verdict = index % 50 == 0 ? AccessVerdict::stopped
                                  : index % 10 == 0 ? AccessVerdict::watched
                                                    : AccessVerdict::allowed;
    return AccessEvent::make(Uuid::random(), when, std::move(actor), "browser.chrome", "Google Chrome",
                             VaultCategory::browser,
                             "/home/ada/.config/chromium/Default/Login Data" + std::to_string(index % 7), std::nullopt,
                             "reads", verdict, ThreatKind::ownerAccess, "Verified owner access.", "VNode/libproc", false,
                             std::nullopt);
}

}  // namespace qb::bench
