// The user's Allow and Deny verdicts: trust rules, then SIGCONT or SIGKILL for the very process
// an event was reported for.
#include <algorithm>

#include "coordinator/ProtectionCoordinator.h"

namespace qb {

namespace {

constexpr const char* kDenyNote = "Denied & terminated (SIGKILL)";
constexpr const char* kBlockRuleNote = "Blocked permanently by user";

bool isPending(const AccessEventList& pending, const Uuid& id) {
    return std::any_of(pending.begin(), pending.end(), [&](const AccessEvent& e) { return e.id == id; });
}

std::string allowNote(RuleDuration duration, bool resumed) {
    const std::string title(rawValue(duration));
    return "Allowed (" + title + (resumed ? ") \u2014 process resumed (SIGCONT)" : ") \u2014 rule added");
}

TrustRule ruleFor(const ProcessInfoRecord& actor, RuleAction action, Date now) {
    TrustRule rule;
    rule.id = Uuid::random();
    rule.executablePath = actor.executablePath;
    rule.processName = actor.processName;
    rule.bundleID = actor.codeSignature.bundleID;
    rule.teamID = actor.codeSignature.teamID;
    rule.action = action;
    rule.createdAt = now;
    return rule;
}

}  // namespace

void ProtectionCoordinator::allowEvent(const AccessEvent& event, RuleDuration duration, bool applyToAllVaults) {
    const Date now = clock_->now();
    const ProcessInfoRecord& actor = event.actor;
    // Held means held by us, as this very process: a pid that has since passed to another
    // process, or one we never froze, gets no signal, only the rule.
    const bool held = holdsProcessOf(event);
    const auto heldStart = held ? std::optional<ProcessStartTime>(heldProcessStarts_.at(event.id)) : std::nullopt;
    if (monitor_) monitor_->recordAllowedPathAccess(event.touchedPath);

    TrustRule rule = ruleFor(actor, RuleAction::allow, now);
    rule.requireValidSignature = actor.codeSignature.isValid && !actor.codeSignature.isAdHoc;
    if (!applyToAllVaults) rule.vaultID = event.vaultID;
    switch (duration) {
        case RuleDuration::once:
            if (held) {
                rule.allowedPID = actor.pid;
                rule.expiresAt = now.adding(15);
            } else {
                rule.remainingUses = 1;
                rule.expiresAt = now.adding(30);
            }
            break;
        case RuleDuration::fiveMinutes:
            rule.expiresAt = now.adding(300);
            break;
        case RuleDuration::oneHour:
            rule.expiresAt = now.adding(3600);
            break;
        case RuleDuration::forever:
            break;
    }
    rule.allowedSuspiciousFlags.insert(actor.suspiciousFlags.begin(), actor.suspiciousFlags.end());
    rule.note = "Approved from alert (" + std::string(rawValue(duration)) + ")";

    if (duration != RuleDuration::once) {
        auto kept = trustRules.get();
        std::erase_if(kept, [&](const TrustRule& r) {
            const bool replaced = r.action == RuleAction::allow && !r.allowedPID &&
                                  r.executablePath == actor.executablePath &&
                                  (applyToAllVaults || (r.vaultID && *r.vaultID == event.vaultID));
            if (replaced)
                rule.allowedSuspiciousFlags.insert(r.allowedSuspiciousFlags.begin(), r.allowedSuspiciousFlags.end());
            return replaced;
        });
        trustRules.set(std::move(kept));
    }
    auto rules = trustRules.get();
    rules.insert(rules.begin(), rule);
    trustRules.set(std::move(rules));

    if (held) interceptor_->resumeProcess(actor.pid);
    if (duration == RuleDuration::once && heldStart) scheduleAllowOnceExitCheck(rule.id, actor.pid, *heldStart);
    forgetSelfTestReader(actor.pid, true);

    // Entries of the same pid are settled with it only when the pid still names this process.
    settleEvents(event.id, held ? std::optional<int32_t>(actor.pid) : std::nullopt, AccessVerdict::allowed,
                 allowNote(duration, held));

    if (duration == RuleDuration::once) return;
    AccessEventList covered;
    for (auto it = pendingHeldEvents.get().begin(); it != pendingHeldEvents.get().end(); ++it)
        if (rule.matches(it->actor, it->vaultID, now)) covered.push_back(it.shared());
    for (const auto& other : covered) {
        // Settling an earlier one by its pid may have settled this one too.
        if (!isPending(pendingHeldEvents.get(), other.id)) continue;
        const bool otherHeld = holdsProcessOf(other);
        if (monitor_) monitor_->recordAllowedPathAccess(other.touchedPath);
        if (otherHeld) interceptor_->resumeProcess(other.actor.pid);
        forgetSelfTestReader(other.actor.pid, true);
        settleEvents(other.id, otherHeld ? std::optional<int32_t>(other.actor.pid) : std::nullopt,
                     AccessVerdict::allowed, allowNote(duration, otherHeld));
    }
}

void ProtectionCoordinator::scheduleAllowOnceExitCheck(const Uuid& ruleID, int32_t pid, ProcessStartTime start) {
    if (!mainQueue_) return;
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    mainQueue_->asyncAfter(allowOnceExitCheckDelaySeconds, [weak, ruleID, pid, start] {
        auto self = weak.lock();
        if (!self) return;
        // Gone, or its pid already names someone else: the rule can allow nobody any more.
        if (self->interceptor_ && self->interceptor_->runningProcessStartTime(pid) == start) return;
        auto rules = self->trustRules.get();
        std::erase_if(rules, [&](const TrustRule& r) { return r.id == ruleID; });
        self->trustRules.set(std::move(rules));
    });
}

void ProtectionCoordinator::denyAndKillEvent(const AccessEvent& event, bool createPermanentBlockRule) {
    const ProcessInfoRecord& actor = event.actor;
    std::optional<TrustRule> blockRule;
    if (createPermanentBlockRule) {
        auto kept = trustRules.get();
        std::erase_if(kept, [&](const TrustRule& r) {
            return r.action == RuleAction::deny && r.executablePath == actor.executablePath && r.vaultID &&
                   *r.vaultID == event.vaultID;
        });
        trustRules.set(std::move(kept));
        blockRule = ruleFor(actor, RuleAction::deny, clock_->now());
        blockRule->vaultID = event.vaultID;
        blockRule->note = kBlockRuleNote;
        auto rules = trustRules.get();
        rules.insert(rules.begin(), *blockRule);
        trustRules.set(std::move(rules));
    }

    // An event the interceptor held a process for is killed only while it still holds that
    // process; any other event names its process by pid, which the interceptor checks by path.
    auto kill = [&](const AccessEvent& target) {
        const bool recorded = heldProcessStarts_.contains(target.id);
        const bool killable = !recorded || holdsProcessOf(target);
        if (killable && interceptor_)
            interceptor_->terminateProcess(target.actor.pid, target.actor.processName, target.actor.executablePath);
        // A self-test reader was the process just killed.
        forgetSelfTestReader(target.actor.pid, false);
        settleEvents(target.id, killable ? std::optional<int32_t>(target.actor.pid) : std::nullopt,
                     AccessVerdict::stopped, kDenyNote);
    };
    kill(event);

    if (!blockRule) return;
    const Date now = clock_->now();
    AccessEventList covered;
    for (auto it = pendingHeldEvents.get().begin(); it != pendingHeldEvents.get().end(); ++it)
        if (blockRule->matches(it->actor, it->vaultID, now)) covered.push_back(it.shared());
    for (const auto& other : covered)
        if (isPending(pendingHeldEvents.get(), other.id)) kill(other);
}

}  // namespace qb
