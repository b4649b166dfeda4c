/*
 * Builds, words and compares the self-update's status values. The named constructors go through
 * make, which sets the case and leaves unused fields at their defaults; the summary, the badge and
 * the equality test then switch on kind and read just the payload of that case. The badge is
 * narrower than the summary: it exists for the cases from downloading to installing. A new case
 * has to be handled in all three switches.
 */
#include "services/AutoUpdateStatus.h"

#include "services/AutoUpdateSecurityPolicy.h"

namespace qb {

namespace {

// Covers the payloads that are plain strings of the version and path kind. The check date and the
// error message are not parameters, so upToDate and error fill them in on the returned value.
AutoUpdateStatus make(AutoUpdateStatus::Case kind, std::string version = {}, std::string stagedAppPath = {}) {
    AutoUpdateStatus status;
    status.kind = kind;
    status.version = std::move(version);
    status.stagedAppPath = std::move(stagedAppPath);
    return status;
}

}  // namespace

// The date is set after make because make leaves checkedAt at its default.
AutoUpdateStatus AutoUpdateStatus::upToDate(Date checkedAt) {
    AutoUpdateStatus status = make(Case::upToDate);
    status.checkedAt = checkedAt;
    return status;
}
AutoUpdateStatus AutoUpdateStatus::updateAvailable(std::string version) {
    return make(Case::updateAvailable, std::move(version));
}
AutoUpdateStatus AutoUpdateStatus::downloading(std::string version) {
    return make(Case::downloading, std::move(version));
}
AutoUpdateStatus AutoUpdateStatus::verifyingSignature(std::string version) {
    return make(Case::verifyingSignature, std::move(version));
}
AutoUpdateStatus AutoUpdateStatus::deferredPendingHeldAlerts(std::string version, std::string stagedAppPath) {
    return make(Case::deferredPendingHeldAlerts, std::move(version), std::move(stagedAppPath));
}
AutoUpdateStatus AutoUpdateStatus::readyToInstall(std::string version, std::string stagedAppPath) {
    return make(Case::readyToInstall, std::move(version), std::move(stagedAppPath));
}
AutoUpdateStatus AutoUpdateStatus::installing(std::string version) {
    return make(Case::installing, std::move(version));
}
// The text goes into message, not version, so the summary can return it as it stands.
AutoUpdateStatus AutoUpdateStatus::error(std::string message) {
    AutoUpdateStatus status = make(Case::error);
    status.message = std::move(message);
    return status;
}
AutoUpdateStatus AutoUpdateStatus::idle() { return make(Case::idle); }
AutoUpdateStatus AutoUpdateStatus::checking() { return make(Case::checking); }

// Both the English and the Polish sentence are built in full before L10n::tr is called with the
// language. The version is inserted behind a literal "v", so it has to be stored without one:
// "1.4" reads "v1.4", while "v1.4" would read "vv1.4".
std::string AutoUpdateStatus::localizedSummaryText(ResolvedLanguage lang) const {
    const std::string& v = version;
    switch (kind) {
        case Case::upToDate: {
            // Formatted once so that both languages show the same time text.
            const std::string time = shortLocalTime(checkedAt);
            return L10n::tr("Up to date (checked " + time + ").", "Aktualna wersja (sprawdzono " + time + ").", lang);
        }
        case Case::updateAvailable:
            return L10n::tr("New version v" + v + " available.", "Dostępna nowa wersja v" + v + ".", lang);
        case Case::downloading:
            return L10n::tr("Downloading Quellbarrow v" + v + "…", "Pobieranie Quellbarrow v" + v + "…", lang);
        case Case::verifyingSignature:
            return L10n::tr("Verifying SHA-256 & publisher key signature for v" + v + "…",
                            "Weryfikacja SHA-256 i podpisu kluczem wydawcy dla v" + v + "…", lang);
        case Case::deferredPendingHeldAlerts:
            return L10n::tr(
                "v" + v + " verified & staged — waiting for held security alerts to resolve before relaunch.",
                "v" + v + " zweryfikowana — oczekuje na rozstrzygnięcie wstrzymanych alertów przed restartem.", lang);
        case Case::readyToInstall:
            return L10n::tr(
                "v" + v + " verified & ready — waiting for your confirmation to install & restart.",
                "v" + v + " zweryfikowana i gotowa — kliknij Zainstaluj i uruchom ponownie, aby zaktualizować.", lang);
        case Case::installing:
            return L10n::tr("Installing v" + v + " and restarting Quellbarrow…",
                            "Instalowanie v" + v + " i ponowne uruchamianie Quellbarrow…", lang);
        // Returned as given, whatever lang is: whoever creates the error decides its language.
        case Case::error:
            return message;
        // Idle and checking carry no payload, so they name the update host of the build instead of
        // a version.
        case Case::idle: {
            const std::string& host = AutoUpdateSecurityPolicy::updateHost();
            return L10n::tr("Automatic updates armed (" + host + ").",
                            "Automatyczne aktualizacje uzbrojone (" + host + ").", lang);
        }
        case Case::checking: {
            const std::string& host = AutoUpdateSecurityPolicy::updateHost();
            return L10n::tr("Checking " + host + " for signed updates…",
                            "Sprawdzanie podpisanych aktualizacji na " + host + "…", lang);
        }
    }
    // Reached only if kind holds a value outside the enumerators. The switch has no default label,
    // so a compiler that warns about unhandled enumerators can report a newly added case.
    return {};
}

// A short label for a version that is being fetched, checked or installed. Callers must handle
// nullopt, which means that there is no badge to draw, not that something failed.
std::optional<std::string> AutoUpdateStatus::localizedPendingVersionBadge(ResolvedLanguage lang) const {
    const std::string& v = version;
    switch (kind) {
        case Case::downloading:
            return L10n::tr("Downloading v" + v + "…", "Pobieranie v" + v + "…", lang);
        case Case::verifyingSignature:
            return L10n::tr("Verifying v" + v + "…", "Weryfikacja v" + v + "…", lang);
        case Case::deferredPendingHeldAlerts:
        // Both staged cases share one label, since either way the version is verified and waiting;
        // the summary text tells them apart. Version "1.4" gives "Update v1.4 Ready" in English.
        case Case::readyToInstall:
            return L10n::tr("Update v" + v + " Ready", "Aktualizacja v" + v, lang);
        case Case::installing:
            return L10n::tr("Updating to v" + v + "…", "Instalacja v" + v + "…", lang);
        case Case::upToDate:
        // An available version that is not yet being downloaded gets no badge, although its
        // version field is set.
        case Case::updateAvailable:
        case Case::error:
        case Case::idle:
        case Case::checking:
            return std::nullopt;
    }
    return std::nullopt;
}

// Compares just the fields that the shared case uses. Two idle values stay equal even if one
// carries a leftover version, so a new payload field has to be added to its case here or changes
// to it go unnoticed.
bool operator==(const AutoUpdateStatus& a, const AutoUpdateStatus& b) {
    // From here on both sides have the same kind, so switching on a alone is enough.
    if (a.kind != b.kind) return false;
    using Case = AutoUpdateStatus::Case;
    switch (a.kind) {
        case Case::upToDate:
            return a.checkedAt == b.checkedAt;
        case Case::updateAvailable:
        case Case::downloading:
        case Case::verifyingSignature:
        case Case::installing:
            return a.version == b.version;
        // The staged path counts too: the same version staged at another place is a different
        // status.
        case Case::deferredPendingHeldAlerts:
        case Case::readyToInstall:
            return a.version == b.version && a.stagedAppPath == b.stagedAppPath;
        case Case::error:
            return a.message == b.message;
        case Case::idle:
        case Case::checking:
            return true;
    }
    return false;
}

}  // namespace qb
