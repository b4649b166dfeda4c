#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/EndpointSecurityBridge.h"
#include "engine/EndpointSecurityStatus.h"
#include "engine/MonitorCallbacks.h"
#include "engine/PayloadTargetMatch.h"
#include "models/ProcessInfoRecord.h"
#include "models/ProtectedVault.h"

namespace qb {

// What the coordinator asks of the file-access monitor. The callbacks may run on any engine
// thread.
class FileAccessMonitoring {
public:
    using FreezePredicate = PreExecFreezePredicate;
    using UnidentifiedOpenRule = qb::UnidentifiedOpenRule;
    using DetectionHandler = qb::DetectionHandler;

    virtual ~FileAccessMonitoring() = default;

    // Returns at once; the monitor's queue stops a previous run first.
    virtual void start(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
                       FreezePredicate shouldPreemptivelyFreeze, UnidentifiedOpenRule allowUnidentifiedProtectedOpen,
                       DetectionHandler onDetection) = 0;
    // Returns at once; watched paths are re-derived on the monitor's queue.
    virtual void updateVaults(const std::vector<ProtectedVault>& vaults, const std::string& homeDirectory,
                              DetectionHandler onDetection) = 0;
    // Returns at once: the monitor's queue stops every source (after the tasks queued before it,
    // before those queued after), then calls `stopped` on that queue's thread, or on the
    // caller's when nothing is left to wait for.
    using StopReport = std::function<void()>;
    virtual void stop(StopReport stopped) = 0;

    // The rules, the mode or the vaults changed: no decision taken before may answer an open.
    virtual void policyChanged() {}

    // The status and the whole-system view as last published by the monitor's queue.
    virtual EndpointSecurityStatus endpointSecurityStatus() const = 0;
    virtual bool hasFullDiskAccess() const = 0;
    // Called on the thread that changed it (an engine thread, or a probe's caller), with no lock
    // of the monitor held, each time the published status or whole-system view changes: a kernel
    // gate may come up long after the start.
    using StatusObserver = std::function<void(const EndpointSecurityStatus& status, bool hasFullDiskAccess)>;
    virtual void setStatusObserver(StatusObserver observer) { (void)observer; }
    // How the kernel gate's opens were answered so far; all zero without a gate.
    virtual EndpointSecurityBridge::Counters kernelAuthorizationCounters() const { return {}; }
    // Probes again for the monitor's home folder on the caller's thread, without waiting for the
    // monitor's queue; records and returns the answer.
    virtual bool refreshFullDiskAccessStatus() = 0;
    // An allowed reader's path counts as just handled: the access-time source does not report
    // it again for a few seconds.
    virtual void recordAllowedPathAccess(const std::string& path) = 0;
};

}  // namespace qb
