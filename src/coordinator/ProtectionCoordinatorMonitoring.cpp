// The callbacks the engine's event sources call on their own threads, and monitoring start and
// stop. The callbacks touch no coordinator field: they read the snapshot box, judge, signal
// through the interceptor, and hand events to the main queue.
#include <algorithm>
#include <set>
#include <string_view>

#include "coordinator/ProtectionCoordinator.h"
#include "engine/ExfiltrationHeuristicEngine.h"
#include "engine/ProcessInterceptor.h"
#include "models/Unicode.h"

namespace qb {

namespace {

// Layers are stored and exported by these raw values; views show them in Linux words.
constexpr std::string_view kCLIGuardLayer = "CLI Guard";
constexpr std::string_view kAtimeLayer = "APFS Atime Sentinel";
constexpr std::string_view kFileScanLayer = "VNode/libproc";
constexpr std::string_view kSocketScanLayer = "UNIX Socket/libproc";

constexpr std::string_view kKernelDeniedNote = "Open denied at fanotify kernel gate";
constexpr std::string_view kAtimeAlertOnlyNote =
    "Detected via access-time sentinel (alert-only; no process signal sent)";
constexpr std::string_view kExitedBeforeHoldNote = "Process exited before SIGSTOP hold";
constexpr std::string_view kExitedBeforeKillNote = "Process exited before SIGKILL delivery";
// Stored in English, shown through the stored-text translator.
constexpr std::string_view kFoughtHoldKilledNote = "Terminated (SIGKILL): another process kept resuming it while held";
constexpr std::string_view kExitedWhileHeldNote = "Process ended while held";
constexpr std::string_view kNotHeldWithoutKeeperNote =
    "Not held: no keeper process runs to resume it should Quellbarrow end";
// Reasons are English sentences, never translated.
constexpr std::string_view kResumedByAnotherProcessReason = " Resumed by another process and held again.";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(text, n); });
}

bool watchesOnly(VaultProtectionMode mode) {
    return mode == VaultProtectionMode::watchOnly || mode == VaultProtectionMode::disabled;
}

// What the engine callbacks hold: shared services only, the coordinator weakly.
struct EngineSide {
    std::shared_ptr<SynchronizedSnapshotBox> box;
    std::shared_ptr<const PolicyEngine> engine;
    std::shared_ptr<ProcessInterception> interceptor;
    std::shared_ptr<Clock> clock;
};

struct ProcessAction {
    AccessVerdict verdict;
    bool held = false;
    std::optional<std::string> note;
};

// Freezes or kills the reader as the verdict asks, except where a signal is never sent.
ProcessAction act(const EngineSide& side, const ProcessInfoRecord& actor, AccessVerdict verdict, std::string_view layer,
                  bool fromKernelAuthorization) {
    const bool blocking = isThreat(verdict);
    if (fromKernelAuthorization) {
        // The refused open is the whole action.
        if (blocking) return {AccessVerdict::stopped, false, std::string(kKernelDeniedNote)};
        return {verdict, false, std::nullopt};
    }
    if (layer == kAtimeLayer) {
        // The read is over and nothing was frozen: logged with the alert, never "held" or "stopped".
        if (blocking) return {AccessVerdict::watched, false, std::string(kAtimeAlertOnlyNote)};
        return {verdict, false, std::nullopt};
    }
    if (ProcessInterceptor::isShellSessionCommandLine(actor.executablePath, actor.arguments) &&
        side.interceptor->standardInputIsTerminal(actor.pid))
        return {verdict, false, std::nullopt};
    if (verdict == AccessVerdict::held) {
        // Already frozen only when the pid we hold still names the process we froze.
        if (side.interceptor->heldProcessStartTime(actor.pid)) return {AccessVerdict::held, true, std::nullopt};
        const auto outcome = side.interceptor->holdProcess(actor.pid, actor.processName, actor.executablePath);
        if (outcome == InterceptOutcome::held()) return {AccessVerdict::held, true, std::nullopt};
        if (outcome == InterceptOutcome::processAlreadyExited())
            return {AccessVerdict::held, false, std::string(kExitedBeforeHoldNote)};
        if (outcome == InterceptOutcome::permissionDenied(ProcessInterception::kNoKeeperError))
            return {AccessVerdict::held, false, std::string(kNotHeldWithoutKeeperNote)};
        return {AccessVerdict::held, false, std::nullopt};
    }
    if (verdict == AccessVerdict::stopped) {
        const auto outcome = side.interceptor->terminateProcess(actor.pid, actor.processName, actor.executablePath);
        if (outcome == InterceptOutcome::processAlreadyExited())
            return {AccessVerdict::stopped, false, std::string(kExitedBeforeKillNote)};
        return {AccessVerdict::stopped, false, std::nullopt};
    }
    return {verdict, false, std::nullopt};
}

std::optional<PolicyDecision> decide(const EngineSide& side, const PreparedPolicy& policy,
                                     const ProcessInfoRecord& actor, const std::string& touchedPath,
                                     const std::string& operation, std::string_view layer,
                                     const std::optional<PayloadTargetMatch>& payload, Date now) {
    if (layer == kCLIGuardLayer)
        return side.engine->evaluateCommandLineThreat(actor, policy.vaults(), policy.rules(), policy.globalMode(), now,
                                                      policy.homeDirectory());
    if (payload) return side.engine->evaluatePayloadMatch(actor, *payload, policy, now);
    return side.engine->evaluateFileAccess(actor, touchedPath, operation, policy, now);
}

// Posts the event to the main queue; the coordinator takes it in there, if it still exists.
using HandOff = std::function<void(AccessEvent, const std::optional<Uuid>&, const std::optional<ProcessStartTime>&)>;

// A kernel-authorized open the answer budget answered unjudged: logged under its vault with the
// answer it had, since a vault open answered without a trace would hide a failure.
bool logUnjudgedOpen(const EngineSide& side, const HandOff& handOff, const ProcessInfoRecord& actor,
                     const std::string& touchedPath, const std::string& operation, std::string_view layer,
                     const std::optional<std::string>& openedByPath) {
    const PolicySnapshot snapshot = side.box->read();
    const auto vault = side.engine->matchingVault(touchedPath, snapshot.vaults, snapshot.homeDirectory);
    if (!vault || PolicyEngine::resolveEffectiveMode(snapshot.globalMode, vault->mode) == VaultProtectionMode::disabled)
        return true;
    const bool refused = layer == kKernelBudgetRefusedLayer;
    const std::string_view answer = refused ? " and was refused"
                                    : layer == kKernelBudgetOwnerLayer
                                        ? " and was allowed as a known owner of this vault"
                                        : " and was allowed on its last decision for this vault";
    const std::string reason = actor.displayChain() + " opened " + touchedPath + " in " + vault->name +
                               std::string(answer) + ": no decision came within the kernel answer budget.";
    AccessEvent event = AccessEvent::make(
        Uuid::random(), side.clock->now(), actor, vault->id, vault->name, vault->category, touchedPath, std::nullopt,
        operation, refused ? AccessVerdict::stopped : AccessVerdict::allowed,
        layer == kKernelBudgetOwnerLayer ? ThreatKind::ownerAccess : ThreatKind::unauthorizedVaultAccess, reason,
        std::string(kKernelBudgetLayer), false,
        refused ? std::optional<std::string>(std::string(kKernelDeniedNote)) : std::nullopt);
    event.openedByPath = openedByPath;
    handOff(std::move(event), std::nullopt, std::nullopt);
    return true;
}

bool handleDetection(const EngineSide& side, const HandOff& handOff, const ProcessInfoRecord& actor,
                     const std::string& touchedPath, const std::string& operation, const std::string& layer,
                     bool fromKernelAuthorization, const std::optional<PayloadTargetMatch>& payload,
                     const std::optional<std::string>& openedByPath) {
    if (layer == kKernelBudgetLayer || layer == kKernelBudgetOwnerLayer || layer == kKernelBudgetRefusedLayer)
        return logUnjudgedOpen(side, handOff, actor, touchedPath, operation, layer, openedByPath);
    std::shared_ptr<const PreparedPolicy> policy = side.box->readPrepared();
    const Date now = side.clock->now();

    std::optional<PolicyDecision> decision;
    for (;;) {
        decision = decide(side, *policy, actor, touchedPath, operation, layer, payload, now);
        if (!decision) return true;
        if (!decision->matchedRuleID || side.box->consumeRuleUse(*decision->matchedRuleID)) break;
        // Its last use went to another report since the read, or the rule was removed: judge
        // again without it. Each round drops one rule, so this ends.
        policy = std::make_shared<const PreparedPolicy>(policy->withoutRule(*decision->matchedRuleID));
    }

    if ((layer == kFileScanLayer || layer == kSocketScanLayer) && decision->verdict == AccessVerdict::allowed &&
        decision->threatKind == ThreatKind::ownerAccess && !decision->matchedRuleID &&
        side.box->shouldSuppressVerifiedOwnerLog(actor.executablePath, decision->touchedPath, now))
        return true;

    const ProcessAction action = act(side, actor, decision->verdict, layer, fromKernelAuthorization);
    // Remembered with the event, so that a verdict signals this process and no later holder of its pid.
    const std::optional<ProcessStartTime> heldStart = side.interceptor->heldProcessStartTime(actor.pid);

    AccessEvent event =
        AccessEvent::make(Uuid::random(), now, actor, decision->vault->id, decision->vault->name,
                          decision->vault->category, decision->touchedPath, std::nullopt, decision->operation,
                          action.verdict, decision->threatKind, decision->reason, layer, action.held, action.note);
    event.openedByPath = openedByPath;
    handOff(std::move(event), decision->matchedRuleID, heldStart);
    return !isThreat(action.verdict);
}

bool isLiveRule(const TrustRule& rule, Date now) {
    if (rule.remainingUses && !(*rule.remainingUses > 0)) return false;
    if (rule.expiresAt && !(*rule.expiresAt > now)) return false;
    return true;
}

bool inScope(const TrustRule& rule, std::string_view vaultID) { return !rule.vaultID || *rule.vaultID == vaultID; }

bool hasLiveDenyRule(const std::vector<TrustRule>& rules, std::string_view vaultID, const std::string& executablePath,
                     Date now) {
    return std::any_of(rules.begin(), rules.end(), [&](const TrustRule& r) {
        return r.action == RuleAction::deny && isLiveRule(r, now) && inScope(r, vaultID) &&
               r.executablePath == executablePath;
    });
}

bool hasLiveAllowRule(const std::vector<TrustRule>& rules, std::string_view vaultID, const std::string& executablePath,
                      int32_t pid, Date now) {
    return std::any_of(rules.begin(), rules.end(), [&](const TrustRule& r) {
        return r.action == RuleAction::allow && isLiveRule(r, now) && (!r.allowedPID || *r.allowedPID == pid) &&
               inScope(r, vaultID) && r.executablePath == executablePath;
    });
}

// The vault a credential-dumping command line aims at, by tool name and needles; absent when no
// row applies.
std::optional<std::string> commandLineTarget(const std::string& lowerName, const std::string& lowerCommand,
                                             const std::vector<ProtectedVault>& vaults) {
    auto labelledVault = [&]() -> std::string {
        for (const auto& vault : vaults) {
            if (vault.mode == VaultProtectionMode::disabled) continue;
            for (const auto& label : vault.keychainServiceLabels) {
                // An empty label would name every command line.
                if (!label.empty() && contains(lowerCommand, unicode::lowercased(label))) return vault.id;
            }
        }
        return "pm.keychain";
    };
    if (lowerName == "security") {
        const bool dump = containsAny(lowerCommand, {"dump-keychain", "find-generic-password", "find-internet-password",
                                                     "find-key", "dump-trust-settings", " export"}) ||
                          (contains(lowerCommand, "unlock-keychain") && contains(lowerCommand, " -p"));
        if (!dump) return std::nullopt;
        return labelledVault();
    }
    // The desktop secret stores' tools belong to the same family.
    if (PolicyEngine::secretStoreQuery(lowerName, lowerCommand, false)) return labelledVault();
    if (lowerName == "osascript") {
        if (contains(lowerCommand, "display dialog") && contains(lowerCommand, "hidden answer")) return "pm.keychain";
        return std::nullopt;
    }
    // The desktop password dialogs belong to the same family.
    if (PolicyEngine::passwordDialog(lowerName, lowerCommand, false)) return "pm.keychain";
    if (lowerName == "gpg" || lowerName == "gpg2") {
        if (contains(lowerCommand, "--export-secret")) return "shell.gnupg";
        return std::nullopt;
    }
    if (lowerName == "op") {
        if (containsAny(lowerCommand, {"op://", " read ", "document get"}) ||
            (contains(lowerCommand, "item get") && contains(lowerCommand, "--reveal")))
            return "pm.1password";
        return std::nullopt;
    }
    if (lowerName == "git") {
        if (contains(lowerCommand, "credential") && contains(lowerCommand, "fill")) return "shell.tokens";
        return std::nullopt;
    }
    return std::nullopt;
}

bool shouldFreezeAtExec(const EngineSide& side, int32_t pid, const std::string& executablePath,
                        const std::string& processName, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& targetedPaths) {
    const auto policy = side.box->readPrepared();
    const std::string& home = policy->homeDirectory();
    const std::vector<ProtectedVault>& vaults = policy->vaults();
    const std::vector<TrustRule>& rules = policy->rules();
    if (watchesOnly(policy->globalMode())) return false;
    if (!side.interceptor->isSafeToSignal(pid, processName, executablePath)) return false;
    if (ProcessInterceptor::isShellSessionCommandLine(executablePath, arguments) &&
        side.interceptor->standardInputIsTerminal(pid))
        return false;
    if (startsWith(executablePath, "/System/") || startsWith(executablePath, "/Applications/")) return false;
    if (startsWith(executablePath, PolicyEngine::normalizePath(home, home) + "/Applications/")) return false;
    if (PolicyEngine::isAppleTerminalShellSessionArchiverFast(pid, executablePath, arguments, std::nullopt, home))
        return false;
    const Date now = side.clock->now();

    for (const auto& path : targetedPaths) {
        const ProtectedVault* vault = side.engine->matchingVault(path, *policy);
        if (!vault || watchesOnly(vault->mode)) continue;
        if (hasLiveDenyRule(rules, vault->id, executablePath, now)) return true;
        if (hasLiveAllowRule(rules, vault->id, executablePath, pid, now)) continue;
        const auto& owners = vault->ownerMatcher;
        if (owners.allowedExecutableNames.contains(processName) ||
            owners.allowedAppleProcessNames.contains(processName)) {
            if (PolicyEngine::isTrustedCLIInstallLocation(executablePath, processName)) continue;
            return true;
        }
        return true;
    }

    std::string command;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) command += ' ';
        command += arguments[i];
    }
    std::optional<std::string> targetID =
        commandLineTarget(unicode::lowercased(processName), unicode::lowercased(command), vaults);
    if (!targetID) {
        const auto heuristic =
            ExfiltrationHeuristicEngine::evaluateCommandHeuristics(processName, arguments, processName);
        if (!heuristic) return false;
        targetID = heuristic->preferredVaultID;
    }
    auto byID = [&](std::string_view id) {
        return std::find_if(vaults.begin(), vaults.end(), [&](const ProtectedVault& v) { return v.id == id; });
    };
    auto target = byID(*targetID);
    if (target == vaults.end()) target = byID("pm.keychain");
    if (target == vaults.end()) return false;
    if (watchesOnly(PolicyEngine::resolveEffectiveMode(policy->globalMode(), target->mode))) return false;
    // Rules are scoped by the id the command aims at, even where the keychain vault stood in.
    if (hasLiveDenyRule(rules, *targetID, executablePath, now)) return true;
    if (hasLiveAllowRule(rules, *targetID, executablePath, pid, now)) return false;
    return true;
}

}  // namespace

FileAccessMonitoring::DetectionHandler ProtectionCoordinator::makeDetectionCallback() {
    EngineSide side{snapshotBox_, policyEngine_, interceptor_, clock_};
    HandOff handOff = [intake = reportIntake()](AccessEvent event, const std::optional<Uuid>& ruleID,
                                                const std::optional<ProcessStartTime>& heldStart) {
        // Never waited for: the kernel may be waiting for the answer.
        intake->push(ReportIntake::DetectedEvent{.event = std::move(event), .matchedRuleID = ruleID, .heldStart = heldStart});
    };
    return [side, handOff](const ProcessInfoRecord& actor, const std::string& touchedPath, const std::string& operation,
                           const std::string& layer, bool fromKernelAuthorization,
                           const std::optional<PayloadTargetMatch>& payload,
                           const std::optional<std::string>& openedByPath) {
        return handleDetection(side, handOff, actor, touchedPath, operation, layer, fromKernelAuthorization, payload,
                               openedByPath);
    };
}

FileAccessMonitoring::FreezePredicate ProtectionCoordinator::makePreExecFreezeCallback() {
    EngineSide side{snapshotBox_, policyEngine_, interceptor_, clock_};
    return [side](int32_t pid, const std::string& executablePath, const std::string& processName,
                  const std::vector<std::string>& arguments, const std::vector<std::string>& targetedPaths) {
        return shouldFreezeAtExec(side, pid, executablePath, processName, arguments, targetedPaths);
    };
}

FileAccessMonitoring::UnidentifiedOpenRule ProtectionCoordinator::makeUnidentifiedOpenRule() {
    return [box = snapshotBox_, engine = policyEngine_](const std::string& path) {
        return engine->allowsUnidentifiedOpen(path, *box->readPrepared());
    };
}

const std::shared_ptr<ReportIntake>& ProtectionCoordinator::reportIntake() {
    if (!intake_) {
        std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
        intake_ = ReportIntake::make(
            mainQueue_,
            [weak](std::vector<ReportIntake::Report> reports) {
                if (auto self = weak.lock()) self->takeInReports(std::move(reports));
            },
            {.seconds = routineReportWindowSeconds_, .raisesAlert = &ProtectionCoordinator::raisesAlert});
    }
    return intake_;
}

void ProtectionCoordinator::takeInReports(std::vector<ReportIntake::Report> reports) {
    // Taken from where they lie: an event is moved once, into the log.
    std::vector<ReportIntake::DetectedEvent*> events;
    events.reserve(reports.size());
    for (auto& report : reports) {
        if (auto* event = std::get_if<ReportIntake::DetectedEvent>(&report)) {
            events.push_back(event);
            continue;
        }
        // A hold change sees every event reported before it.
        takeInReportedEvents(events);
        events.clear();
        const auto& held = std::get<ReportIntake::HoldChanged>(report);
        takeInHoldChange(held.pid, held.start, held.change);
    }
    takeInReportedEvents(events);
}

void ProtectionCoordinator::takeInReportedEvents(const std::vector<ReportIntake::DetectedEvent*>& reports) {
    if (reports.empty()) return;
    IngestBatch batch(accessLog.get(), pendingHeldEvents.get());
    for (auto* report : reports) {
        const Uuid id = report->event.id;
        if (report->heldStart) heldProcessStarts_[id] = *report->heldStart;
        const bool logged =
            ingestIntoBatch(batch, std::make_shared<const AccessEvent>(std::move(report->event)), report->matchedRuleID);
        if (report->heldStart && !logged) heldProcessStarts_.erase(id);
    }
    publishBatch(batch);
    // Entries pruned from the log take their start times with them.
    const auto& log = accessLog.get();
    if (heldProcessStarts_.size() > log.size()) {
        std::set<Uuid> logged;
        for (const auto& entry : log) logged.insert(entry.id);
        std::erase_if(heldProcessStarts_, [&](const auto& entry) { return !logged.contains(entry.first); });
    }
}

bool ProtectionCoordinator::isSentinelAlert(const AccessEvent& event) {
    return event.detectionLayer == kAtimeLayer && event.resolutionNote == kAtimeAlertOnlyNote;
}

bool ProtectionCoordinator::raisesAlert(const AccessEvent& event) {
    return isThreat(event.verdict) || isSentinelAlert(event);
}

bool ProtectionCoordinator::holdsProcessOf(const AccessEvent& event) const {
    if (!interceptor_) return false;
    const auto recorded = heldProcessStarts_.find(event.id);
    if (recorded == heldProcessStarts_.end()) return false;
    return interceptor_->heldProcessStartTime(event.actor.pid) == recorded->second;
}

void ProtectionCoordinator::takeInHoldChange(int32_t pid, const ProcessStartTime& start,
                                             ProcessInterception::HoldChange change) {
    auto ofThisHold = [&](const AccessEvent& event) {
        const auto recorded = heldProcessStarts_.find(event.id);
        return event.actor.pid == pid && event.isProcessCurrentlyHeld && recorded != heldProcessStarts_.end() &&
               recorded->second == start;
    };
    if (change != ProcessInterception::HoldChange::heldAgain) {
        const bool killed = change == ProcessInterception::HoldChange::terminated;
        const std::string note(killed ? kFoughtHoldKilledNote : kExitedWhileHeldNote);
        auto pending = pendingHeldEvents.get();
        pending.removeIf(ofThisHold);
        auto log = accessLog.get();
        std::optional<AccessEvent> newest;
        for (size_t i = 0; i < log.size(); ++i) {
            if (!ofThisHold(log.at(i))) continue;
            heldProcessStarts_.erase(log.at(i).id);
            log.edit(i, [&](AccessEvent& settled) {
                if (killed) settled.verdict = AccessVerdict::stopped;
                settled.isProcessCurrentlyHeld = false;
                settled.resolutionNote = note;
            });
            if (!newest) newest = log.at(i);
        }
        // Frozen before inspection and not reported yet: nothing of it is logged to settle.
        if (!newest) return;
        pendingHeldEvents.set(std::move(pending));
        accessLog.set(std::move(log));
        // Nobody chose the kill: it is told as a stopped reader is.
        if (killed && onCriticalAlert) onCriticalAlert(*newest);
        return;
    }
    const auto& current = pendingHeldEvents.get();
    const auto earlier = std::find_if(current.begin(), current.end(), ofThisHold);
    // Frozen before inspection and not reported yet: the report still to come tells of it.
    if (earlier == current.end()) return;
    AccessEvent again = *earlier;
    again.id = Uuid::random();
    again.timestamp = clock_->now();
    again.verdict = AccessVerdict::held;
    again.isProcessCurrentlyHeld = true;
    again.resolutionNote = std::nullopt;
    if (!again.reason.ends_with(kResumedByAnotherProcessReason)) again.reason += std::string(kResumedByAnotherProcessReason);
    // The new event takes over the alert; the earlier entries stay held, as the process is.
    const Uuid earlierID = earlier->id;
    auto remaining = current;
    remaining.removeIf([&](const AccessEvent& p) { return p.id == earlierID; });
    pendingHeldEvents.set(std::move(remaining));
    ReportIntake::DetectedEvent report{.event = std::move(again), .matchedRuleID = std::nullopt, .heldStart = start};
    takeInReportedEvents({&report});
}

void ProtectionCoordinator::startMonitoring() {
    if (interceptor_) {
        interceptor_->resumeSuspendedSystemDaemons();
        std::shared_ptr<ReportIntake> intake = mainQueue_ ? reportIntake() : nullptr;
        interceptor_->setHoldChangeHandler(
            [intake](int32_t pid, ProcessStartTime start, ProcessInterception::HoldChange change) {
                if (intake) intake->push(ReportIntake::HoldChanged{.pid = pid, .start = start, .change = change});
            });
    }
    if (globalMode.get() == VaultProtectionMode::disabled) {
        if (monitor_) monitor_->stop({});
        endpointSecurityStatus.set(EndpointSecurityStatus::disabled());
        return;
    }
    if (monitor_) {
        monitor_->start(vaults.get(), homeDirectory_, makePreExecFreezeCallback(), makeUnidentifiedOpenRule(),
                        makeDetectionCallback());
    }
    if (mainQueue_) {
        std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
        mainQueue_->asyncAfter(monitorStatusCopyDelaySeconds, [weak] {
            auto self = weak.lock();
            if (!self || !self->monitor_) return;
            // The monitor's last published pair; later changes arrive through its status observer.
            // A stop under way publishes its own end.
            if (!self->isStoppingMonitoring())
                self->endpointSecurityStatus.set(self->monitor_->endpointSecurityStatus());
            self->hasFullDiskAccess.set(self->monitor_->hasFullDiskAccess());
        });
    }
    configureLogRetentionMaintenance();
}

void ProtectionCoordinator::observeMonitorStatus() {
    if (!monitor_ || !mainQueue_) return;
    // A gate can come up well after the copy above (an exec connector that never answers holds
    // the start for its whole wait): every later change is copied too, one main-queue turn on,
    // without the main thread ever waiting for the monitor.
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    monitor_->setStatusObserver([queue = mainQueue_, weak](const EndpointSecurityStatus& status, bool fullDiskAccess) {
        queue->async([weak, status, fullDiskAccess] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->isStoppingMonitoring() && self->endpointSecurityStatus.get() != status)
                self->endpointSecurityStatus.set(status);
            if (self->hasFullDiskAccess.get() != fullDiskAccess) self->hasFullDiskAccess.set(fullDiskAccess);
        });
    });
}

void ProtectionCoordinator::followKernelAuthorizationCounters() {
    if (endpointSecurityStatus.get().isKernelBlockingActive() && monitor_ && mainQueue_) {
        refreshKernelAuthorizationCounters();
        if (!kernelCountersTimer_) scheduleKernelCountersRefresh();
        return;
    }
    if (kernelCountersTimer_) {
        mainQueue_->cancel(*kernelCountersTimer_);
        kernelCountersTimer_.reset();
    }
    if (kernelAuthorizationCounters.get() != EndpointSecurityBridge::Counters{})
        kernelAuthorizationCounters.set(EndpointSecurityBridge::Counters{});
}

void ProtectionCoordinator::refreshKernelAuthorizationCounters() {
    // A few atomic loads; the views hear of it only when a figure moved.
    const EndpointSecurityBridge::Counters now = monitor_->kernelAuthorizationCounters();
    if (now != kernelAuthorizationCounters.get()) kernelAuthorizationCounters.set(now);
}

void ProtectionCoordinator::scheduleKernelCountersRefresh() {
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    kernelCountersTimer_ = mainQueue_->asyncAfter(kernelCountersRefreshIntervalSeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Still armed, so the status is still active: a change of it cancels the timer.
        self->kernelCountersTimer_.reset();
        self->refreshKernelAuthorizationCounters();
        self->scheduleKernelCountersRefresh();
    });
}

void ProtectionCoordinator::stopMonitoring(std::function<void()> stopped) {
    cancelPeriodicUpdateCheck();
    cancelLogMaintenance();
    snapshotBox_->clearOwnerLogCooldown();
    // The gate is going down: it is not shown as running while its threads are joined.
    if (endpointSecurityStatus.get() != EndpointSecurityStatus::disabled())
        endpointSecurityStatus.set(EndpointSecurityStatus::disabled());
    ++stopsUnderWay_;
    if (stopped) stopReports_.push_back(std::move(stopped));
    // The readers of this run; one started while the stop is under way is the next run's.
    for (auto& reader : takeSelfTestReaders()) stoppingSelfTestReaders_.push_back(std::move(reader));
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    auto reported = [weak, queue = mainQueue_, interceptor = interceptor_] {
        // The sources have stopped, so nothing is held anew: everything held goes now, before a
        // start queued after this stop runs, even when the coordinator is gone.
        if (interceptor) interceptor->resumeAllHeldProcesses();
        auto finish = [weak] {
            if (auto self = weak.lock()) self->finishStopOnMain();
        };
        if (!queue || queue->isCurrent())
            finish();
        else
            queue->async(std::move(finish));
    };
    if (monitor_)
        monitor_->stop(std::move(reported));
    else
        reported();
}

void ProtectionCoordinator::releaseHeldProcessesNow() {
    if (interceptor_) interceptor_->resumeAllHeldProcesses();
}

void ProtectionCoordinator::finishStopOnMain() {
    heldProcessStarts_.clear();
    if (!pendingHeldEvents.get().empty()) pendingHeldEvents.set({});
    const auto& current = accessLog.get();
    if (std::any_of(current.begin(), current.end(), [](const AccessEvent& e) { return e.isProcessCurrentlyHeld; })) {
        auto log = current;
        for (size_t i = 0; i < log.size(); ++i)
            if (log.heldAt(i)) log.edit(i, [](AccessEvent& e) { e.isProcessCurrentlyHeld = false; });
        accessLog.set(std::move(log));
    }
    endSelfTestReaders(std::exchange(stoppingSelfTestReaders_, {}));
    if (endpointSecurityStatus.get() != EndpointSecurityStatus::disabled())
        endpointSecurityStatus.set(EndpointSecurityStatus::disabled());
    if (--stopsUnderWay_ > 0) return;
    // Reports run after the state is settled; one may start monitoring again.
    auto reports = std::move(stopReports_);
    stopReports_.clear();
    for (auto& report : reports) report();
}

}  // namespace qb
