/*
 * Supplies ready-made access events to the view tests, so that a test spells out just the process,
 * vault, path and verdict it cares about. The remaining fields get fixed fillers, but the id is
 * random, so two calls with equal arguments give two distinct events.
 */
#pragma once

#include <string>
#include <utility>

#include "models/AccessEvent.h"

namespace qb::testing {

// A logged event of a process with the given pid and name on one vault; held events are held.
inline AccessEvent loggedEvent(int32_t pid, std::string processName, std::string vaultID, std::string vaultName,
                               VaultCategory category, std::string path, AccessVerdict verdict,
                               ThreatKind kind = ThreatKind::unauthorizedVaultAccess,
                               Date timestamp = Date::fromReference(800000000)) {
    ProcessInfoRecord actor;
    actor.pid = pid;
    actor.ppid = 1;
    actor.uid = 1000;
    actor.executablePath = "/usr/bin/" + processName;
    actor.processName = processName;
    // Designated initialisers must keep the order in which AccessEvent declares its fields.
    // Callers receive a value and may adjust it afterwards, as the tests do with the actor's
    // arguments and the resolution note.
    return AccessEvent{
        .id = Uuid::random(),
        .timestamp = timestamp,
        .actor = std::move(actor),
        .vaultID = std::move(vaultID),
        .vaultName = std::move(vaultName),
        .vaultCategory = category,
        .touchedPath = std::move(path),
        .targetSummary = "target",
        .operation = "reads",
        .verdict = verdict,
        .threatKind = kind,
        .reason = "reason",
        .detectionLayer = "VNode/libproc",
        .isProcessCurrentlyHeld = verdict == AccessVerdict::held,
        .resolutionNote = std::nullopt,
    };
}

}  // namespace qb::testing
