#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "models/ProcessInfoRecord.h"
#include "platform/AuditToken.h"

namespace qb {

// Is the code at a path, or a running process, signed, validly, by whom, and is it platform
// code. Never fails: a failure is the all-false summary.
class CodeSignatureInspector {
public:
    CodeSignatureInspector();
    static CodeSignatureInspector& shared();

    CodeSignatureSummary inspect(const std::string& executableOrBundlePath, bool computeHash = false);
    CodeSignatureSummary inspectAuditToken(const AuditToken& token);
    static std::optional<std::string> sha256Hex(const std::string& path);
    void prewarmCommonBinaries();
    static std::string resolveMainExecutable(const std::string& path);
};

}  // namespace qb
