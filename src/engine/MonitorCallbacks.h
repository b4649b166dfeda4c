#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CommandPayloadAnalyzer.h"
#include "models/ProcessInfoRecord.h"

namespace qb {

// The coordinator's answers to the event sources. Each runs synchronously on its caller's
// thread and reads the coordinator's policy snapshot under that snapshot's own lock.

// The exec-time freeze predicate: true = stop this process now, before it is inspected. It has
// no effects of its own; the caller does the stop. targetedPaths is empty when the command is
// offered only for its name.
using PreExecFreezePredicate =
    std::function<bool(int32_t pid, const std::string& executablePath, const std::string& processName,
                       const std::vector<std::string>& arguments, const std::vector<std::string>& targetedPaths)>;

// Whether an open by a process that cannot be identified may pass.
using UnidentifiedOpenRule = std::function<bool(const std::string& openedPath)>;

// The detection handler: true = the access may proceed (no decision, allowed or watched),
// false = it was judged held or stopped. It does every follow-up itself. openedByPath is the path
// a kernel-gated open came by when it differs from touchedPath, the vault's form of the file; it is
// reported only and judges nothing.
using DetectionHandler =
    std::function<bool(const ProcessInfoRecord& actor, const std::string& touchedPath, const std::string& operation,
                       const std::string& detectionLayer, bool isKernelAuthorization,
                       const std::optional<PayloadTargetMatch>& payloadMatch,
                       const std::optional<std::string>& openedByPath)>;

// The detection layers of a kernel-authorized open that the answer budget answered before it was
// judged: the handler logs it under kKernelBudgetLayer with the answer its layer names (allowed
// on the process's last decision, allowed as a known owner's executable, refused) and judges
// nothing.
inline constexpr std::string_view kKernelLayer = "EndpointSecurity";  // judged by the handler
inline constexpr std::string_view kKernelBudgetLayer = "EndpointSecurity Budget";
inline constexpr std::string_view kKernelBudgetOwnerLayer = "EndpointSecurity Budget (owner)";
inline constexpr std::string_view kKernelBudgetRefusedLayer = "EndpointSecurity Budget (refused)";

// The three, as the coordinator hands them to the file-access monitor.
struct MonitorCallbacks {
    PreExecFreezePredicate shouldPreemptivelyFreeze;
    UnidentifiedOpenRule allowUnidentifiedProtectedOpen;
    DetectionHandler onDetection;
};

// The lifecycle monitor's reports, built by the file-access monitor. Without a match the
// exec report asks for a judgement of the command line; with one it reports a targeted path.
using ExecReportHandler = std::function<bool(const ProcessInfoRecord& actor, const std::optional<PayloadTargetMatch>& match)>;
// A read of a tracked secret file that only its access time (or read stamp) told of.
using AtimeReadHandler = std::function<void(const ProcessInfoRecord& actor, const std::string& path)>;

}  // namespace qb
