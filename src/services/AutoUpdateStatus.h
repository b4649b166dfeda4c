#pragma once

#include <optional>
#include <string>

#include "models/Localization.h"
#include "platform/Date.h"

namespace qb {

// The self-update's progress, as the coordinator publishes it. Only the payload fields of the
// value's own case carry meaning; build values with the named constructors.
struct AutoUpdateStatus {
    enum class Case {
        upToDate,
        updateAvailable,
        downloading,
        verifyingSignature,
        // Staged while held alerts wait; drawn by the views, set by nothing yet.
        deferredPendingHeldAlerts,
        readyToInstall,
        installing,
        error,
        idle,
        checking,
    };

    Case kind = Case::idle;
    Date checkedAt;             // upToDate
    std::string version;        // updateAvailable to installing
    std::string stagedAppPath;  // deferredPendingHeldAlerts, readyToInstall
    std::string message;        // error

    static AutoUpdateStatus upToDate(Date checkedAt);
    static AutoUpdateStatus updateAvailable(std::string version);
    static AutoUpdateStatus downloading(std::string version);
    static AutoUpdateStatus verifyingSignature(std::string version);
    static AutoUpdateStatus deferredPendingHeldAlerts(std::string version, std::string stagedAppPath);
    static AutoUpdateStatus readyToInstall(std::string version, std::string stagedAppPath);
    static AutoUpdateStatus installing(std::string version);
    static AutoUpdateStatus error(std::string message);
    static AutoUpdateStatus idle();
    static AutoUpdateStatus checking();

    std::string summaryText() const { return localizedSummaryText(ResolvedLanguage::english); }
    std::string localizedSummaryText(ResolvedLanguage lang) const;
    std::optional<std::string> pendingVersionBadge() const {
        return localizedPendingVersionBadge(ResolvedLanguage::english);
    }
    std::optional<std::string> localizedPendingVersionBadge(ResolvedLanguage lang) const;

    // Same case and equal payloads of that case (dates compared exactly).
    friend bool operator==(const AutoUpdateStatus& a, const AutoUpdateStatus& b);
};

}  // namespace qb
