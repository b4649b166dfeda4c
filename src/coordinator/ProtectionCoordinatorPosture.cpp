// The security posture (identities, credential audit, persistence watch, Full Disk Access), the
// canary decoy with its vault, and the live self-test whose reader is our own child.
#include <algorithm>
#include <csignal>
#include <filesystem>

#include "coordinator/ProtectionCoordinator.h"

namespace qb {

namespace {

constexpr std::chrono::milliseconds kReapAfterKillWait{1000};

std::map<std::string, std::string> baselineOf(const std::vector<PersistenceWatchEntry>& entries) {
    std::map<std::string, std::string> baseline;
    for (const auto& entry : entries) baseline[entry.path] = entry.sha256;
    return baseline;
}

bool hasCanaryVault(const std::vector<ProtectedVault>& vaults) {
    return std::any_of(vaults.begin(), vaults.end(),
                       [](const ProtectedVault& v) { return v.id == CredentialHardener::canaryVaultID; });
}

// Anything at the path counts, a link by its target.
bool existsAt(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

// posture

void ProtectionCoordinator::refreshSecurityPosture() {
    if (!mainQueue_) return;
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    // Copies and shared services only: the posture queue never holds the coordinator.
    postureQueue_->async([weak, queue = mainQueue_, hardener = hardener_, monitor = monitor_, vaults = vaults.get(),
                          home = homeDirectory_, baseline = persistenceBaselineHashes_, configHome = configHome_,
                          systemAutostart = systemAutostartDirectory_, systemUnits = systemSystemdUnitDirectory_,
                          ptraceScope = ptraceScopeFile_, fullDiskAccess = hasFullDiskAccess.get()] {
        PostureScan scan;
        // The monitor probes for the home it works with and keeps the answer, through its queue.
        scan.fullDiskAccess = monitor ? monitor->refreshFullDiskAccessStatus() : fullDiskAccess;
        scan.identities = hardener->verifyProtectedAppIdentities(vaults, home);
        scan.audit = hardener->auditShellCredentials(home, ptraceScope);
        scan.persistence = hardener->scanPersistenceEntries(home, baseline, configHome, systemAutostart, systemUnits);
        queue->async([weak, scan = std::move(scan)]() mutable {
            if (auto self = weak.lock()) self->publishSecurityPosture(std::move(scan));
        });
    });
}

void ProtectionCoordinator::publishSecurityPosture(PostureScan scan) {
    hasFullDiskAccess.set(scan.fullDiskAccess);
    identityReports.set(std::move(scan.identities));
    credentialAuditItems.set(std::move(scan.audit));
    // The first scan that finds no baseline takes one; it flagged nothing, having nothing to compare.
    if (persistenceBaselineHashes_.empty()) {
        persistenceBaselineHashes_ = baselineOf(scan.persistence);
        persistConfiguration();
    }
    persistenceEntries.set(std::move(scan.persistence));
    syncCanaryState();
}

std::vector<PersistenceWatchEntry> ProtectionCoordinator::scanPersistence() const {
    return hardener_->scanPersistenceEntries(homeDirectory_, persistenceBaselineHashes_, configHome_,
                                             systemAutostartDirectory_, systemSystemdUnitDirectory_);
}

void ProtectionCoordinator::acknowledgePersistenceChanges() {
    persistenceBaselineHashes_ = baselineOf(persistenceEntries.get());
    persistConfiguration();
    persistenceEntries.set(scanPersistence());
}

int ProtectionCoordinator::hardenAllShellCredentials() {
    const int changed = hardener_->hardenPermissions(homeDirectory_);
    credentialAuditItems.set(hardener_->auditShellCredentials(homeDirectory_, ptraceScopeFile_));
    return changed;
}

void ProtectionCoordinator::toggleImmutableLock(const CredentialAuditItem& item) {
    // A kernel setting is reported only; nothing of ours changes it.
    if (!item.isKernelSetting()) hardener_->setImmutableLock(item.path, !item.isImmutableLocked);
    credentialAuditItems.set(hardener_->auditShellCredentials(homeDirectory_, ptraceScopeFile_));
}

// canary

void ProtectionCoordinator::syncCanaryState() {
    const bool deployed = existsAt(CredentialHardener::canaryCredentialFilePath(homeDirectory_));
    isCanaryDeployed.set(deployed);
    // The monitor learns of a restored vault at its next start or vault update.
    if (!deployed || hasCanaryVault(vaults.get())) return;
    auto list = vaults.get();
    list.push_back(CredentialHardener::makeCanaryVault(homeDirectory_));
    vaults.set(std::move(list));
}

void ProtectionCoordinator::setCanaryTrapEnabled(bool enabled) {
    if (enabled) {
        ProtectedVault deployed;
        try {
            deployed = hardener_->deployCanaryTrap(homeDirectory_);
        } catch (const std::exception&) {
            return;
        }
        // An existing canary vault stays as it is, its mode included.
        if (!hasCanaryVault(vaults.get())) {
            auto list = vaults.get();
            list.push_back(std::move(deployed));
            vaults.set(std::move(list));
        }
        isCanaryDeployed.set(true);
    } else {
        hardener_->removeCanaryTrap(homeDirectory_);
        auto list = vaults.get();
        std::erase_if(list, [](const ProtectedVault& v) { return v.id == CredentialHardener::canaryVaultID; });
        vaults.set(std::move(list));
        isCanaryDeployed.set(false);
    }
    tellMonitorAboutVaults();
}

// the live self-test

void ProtectionCoordinator::runLiveProtectionSelfTest() {
    if (!isCanaryDeployed.get()) setCanaryTrapEnabled(true);
    const std::string decoy = CredentialHardener::canaryCredentialFilePath(homeDirectory_);
    if (!existsAt(decoy)) return;
    // A reader we could not signal later is never started.
    if (!signalSender_) return;
    auto started = SpawnedProcess::start(selfTestReaderExecutable, {"tail", "-f", decoy});
    if (!started.process) return;
    const int32_t pid = started.process->pid();
    selfTestProcesses_[pid] = std::move(started.process);
    scheduleSelfTestReap();
}

void ProtectionCoordinator::forgetSelfTestReader(int32_t pid, bool terminateLater) {
    const auto found = selfTestProcesses_.find(pid);
    if (found == selfTestProcesses_.end()) return;
    std::shared_ptr<SpawnedProcess> reader = std::move(found->second);
    selfTestProcesses_.erase(found);
    retiredSelfTestReaders_.push_back(reader);
    scheduleSelfTestReap();
    if (!terminateLater || !mainQueue_) return;
    // Holds only the reader and the sender: it runs whether or not the coordinator still exists.
    mainQueue_->asyncAfter(selfTestTerminationDelaySeconds, [reader, sender = signalSender_] {
        if (!reader->isRunning()) return;
        sender->send(reader->pid(), reader->handle(), SIGTERM);
        reader->reap(kReapAfterKillWait);
    });
}

bool ProtectionCoordinator::reapEndedSelfTestReaders() {
    bool left = false;
    for (auto& [pid, reader] : selfTestProcesses_) left |= !reader->reap();
    std::erase_if(retiredSelfTestReaders_, [](const std::shared_ptr<SpawnedProcess>& r) { return r->reap(); });
    return left || !retiredSelfTestReaders_.empty();
}

void ProtectionCoordinator::scheduleSelfTestReap() {
    if (selfTestReapTimer_ || !mainQueue_) return;
    std::weak_ptr<ProtectionCoordinator> weak = weak_from_this();
    selfTestReapTimer_ = mainQueue_->asyncAfter(selfTestReapIntervalSeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->selfTestReapTimer_.reset();
        if (self->reapEndedSelfTestReaders()) self->scheduleSelfTestReap();
    });
}

void ProtectionCoordinator::cleanupSelfTestProcesses() { endSelfTestReaders(takeSelfTestReaders()); }

std::vector<std::shared_ptr<SpawnedProcess>> ProtectionCoordinator::takeSelfTestReaders() {
    std::vector<std::shared_ptr<SpawnedProcess>> readers = std::move(retiredSelfTestReaders_);
    retiredSelfTestReaders_.clear();
    for (auto& [pid, reader] : selfTestProcesses_) readers.push_back(std::move(reader));
    selfTestProcesses_.clear();
    if (selfTestReapTimer_) {
        mainQueue_->cancel(*selfTestReapTimer_);
        selfTestReapTimer_.reset();
    }
    return readers;
}

void ProtectionCoordinator::endSelfTestReaders(const std::vector<std::shared_ptr<SpawnedProcess>>& readers) {
    // A frozen reader counts as running; SIGKILL ends it all the same.
    for (const auto& reader : readers)
        if (reader->isRunning() && signalSender_) signalSender_->send(reader->pid(), reader->handle(), SIGKILL);
    for (const auto& reader : readers) reader->reap(kReapAfterKillWait);
}

}  // namespace qb
