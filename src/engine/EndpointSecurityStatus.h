/*
 * Pairs a kind with a message that only the error kind fills; the static functions build the pair,
 * and the rest compares, titles or prints it. A default-constructed status is `disabled`, titled
 * "Paused", not an error.
 */
#pragma once

#include <ostream>
#include <string>

#include "models/Localization.h"

namespace qb {

// Whether kernel open authorization runs, and if not, why.
struct EndpointSecurityStatus {
    // A new kind needs its own case in localizedDisplayTitle(), or it falls through to the error
    // title with an empty message.
    enum class Kind { error, activeKernelAuth, entitlementNotPresent, rootPrivilegesRequired, fullDiskAccessRequired, disabled };

    Kind kind = Kind::disabled;
    std::string message;  // only for `error`

    static EndpointSecurityStatus error(std::string message) { return {Kind::error, std::move(message)}; }
    static EndpointSecurityStatus activeKernelAuth() { return {Kind::activeKernelAuth, {}}; }
    static EndpointSecurityStatus entitlementNotPresent() { return {Kind::entitlementNotPresent, {}}; }
    static EndpointSecurityStatus rootPrivilegesRequired() { return {Kind::rootPrivilegesRequired, {}}; }
    static EndpointSecurityStatus fullDiskAccessRequired() { return {Kind::fullDiskAccessRequired, {}}; }
    static EndpointSecurityStatus disabled() { return {Kind::disabled, {}}; }

    bool isKernelBlockingActive() const { return kind == Kind::activeKernelAuth; }
    // The English title; the message of an error stays English in both languages.
    std::string displayTitle() const { return localizedDisplayTitle(ResolvedLanguage::english); }
    std::string localizedDisplayTitle(ResolvedLanguage lang) const;

    // Compares kind and message, so two errors with different texts are unequal.
    friend bool operator==(const EndpointSecurityStatus&, const EndpointSecurityStatus&) = default;
    friend std::ostream& operator<<(std::ostream& out, const EndpointSecurityStatus& status);
};

}  // namespace qb
