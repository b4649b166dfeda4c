#pragma once

#include <string>

namespace qb {

// Whether kernel open authorization runs, and if not, why.
struct EndpointSecurityStatus {
    enum class Kind { error, activeKernelAuth, entitlementNotPresent, rootPrivilegesRequired, fullDiskAccessRequired, disabled };

    Kind kind = Kind::disabled;
    std::string message;  // only for `error`

    static EndpointSecurityStatus error(std::string message) { return {Kind::error, std::move(message)}; }
    static EndpointSecurityStatus activeKernelAuth() { return {Kind::activeKernelAuth, {}}; }
    static EndpointSecurityStatus entitlementNotPresent() { return {Kind::entitlementNotPresent, {}}; }
    static EndpointSecurityStatus rootPrivilegesRequired() { return {Kind::rootPrivilegesRequired, {}}; }
    static EndpointSecurityStatus fullDiskAccessRequired() { return {Kind::fullDiskAccessRequired, {}}; }
    static EndpointSecurityStatus disabled() { return {Kind::disabled, {}}; }

    friend bool operator==(const EndpointSecurityStatus&, const EndpointSecurityStatus&) = default;
};

}  // namespace qb
