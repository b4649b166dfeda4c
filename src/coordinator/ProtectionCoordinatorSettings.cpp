// Start at login: the login item, its note and its place in the persistence baseline.
#include "coordinator/ProtectionCoordinator.h"

#include "engine/CodeSignatureInspector.h"
#include "platform/MainBundle.h"
#include "platform/UserDirectories.h"

namespace qb {

// An override wins even when it is an empty string, while an empty running path becomes nullopt.
// Callers that need a usable path must therefore check for both.
std::optional<std::string> ProtectionCoordinator::ownExecutablePath() const {
    if (executablePathOverride_) return executablePathOverride_;
    const std::string& running = MainBundle::current().executablePath;
    if (running.empty()) return std::nullopt;
    return running;
}

// The entry is changed first, then its baseline hash, then the published state. A throw from the
// manager returns before the baseline is touched, so the recorded hashes stay as they were.
void ProtectionCoordinator::setLaunchAtLoginEnabled(bool enabled,
                                                    const std::optional<std::string>& executablePathOverride) {
    const std::string entry = autoStartManager_->launchAgentPlistURL(homeDirectory_);
    const std::optional<std::string> executable = executablePathOverride ? executablePathOverride : ownExecutablePath();
    try {
        autoStartManager_->setEnabled(enabled, executable, homeDirectory_);
    } catch (const std::exception& error) {
        // Read back instead of derived from the requested value, since the failed call did not
        // establish it.
        launchAtLoginEnabled.set(autoStartManager_->isEnabled(homeDirectory_));
        launchAtLoginStatusNote.set(L10n::tr("Failed to update the autostart entry: ", "Nie udało się zaktualizować wpisu autostartu: ",
                                             localization_->resolvedLanguage()) +
                                    error.what());
        return;
    }
    if (enabled) {
        // If no hash comes back, any earlier hash for this path stays and nothing is persisted.
        if (auto hash = CodeSignatureInspector::sha256Hex(entry)) {
            persistenceBaselineHashes_[entry] = std::move(*hash);
            persistConfiguration();
        }
    } else {
        persistenceBaselineHashes_.erase(entry);
        persistConfiguration();
    }
    syncLaunchAtLoginState();
    // Has to follow the baseline update: the scan works on a copy of the hashes taken at this
    // call.
    refreshSecurityPosture();
}

// Replaces whatever note was there, including an earlier failure message; the failure path above
// skips this call so that its error text remains.
void ProtectionCoordinator::syncLaunchAtLoginState() {
    const bool enabled = autoStartManager_->isEnabled(homeDirectory_);
    launchAtLoginEnabled.set(enabled);
    const ResolvedLanguage lang = localization_->resolvedLanguage();
    if (enabled) {
        const std::string shortPath =
            UserDirectories::abbreviatingHome(autoStartManager_->launchAgentPlistURL(homeDirectory_), homeDirectory_);
        launchAtLoginStatusNote.set(
            L10n::tr("Active via autostart entry (", "Aktywne przez wpis autostartu (", lang) + shortPath + ")");
    } else {
        launchAtLoginStatusNote.set(L10n::tr("Runs strictly from the system tray when enabled at login.",
                                             "Uruchamia się wyłącznie w zasobniku systemowym po zalogowaniu.", lang));
    }
}

void ProtectionCoordinator::rebaselineMovedLoginItem() {
    const auto executable = ownExecutablePath();
    if (!executable || executable->empty()) return;
    // On false the recorded hash is left alone, so a change made to the entry by something else
    // still differs from the baseline.
    if (!autoStartManager_->refreshExecutablePathIfNeeded(executable, homeDirectory_)) return;
    // With an empty baseline the first posture scan takes the whole baseline, this file included.
    if (persistenceBaselineHashes_.empty()) return;
    const std::string entry = autoStartManager_->launchAgentPlistURL(homeDirectory_);
    if (auto hash = CodeSignatureInspector::sha256Hex(entry)) {
        // Replaces this one hash only; differences in other entries remain detectable.
        persistenceBaselineHashes_[entry] = std::move(*hash);
        persistConfiguration();
    }
}

}  // namespace qb
