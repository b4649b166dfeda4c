#include "engine/CodeSignatureInspector.h"

// Placeholder until the code-identity backends land.
namespace qb {

CodeSignatureInspector::CodeSignatureInspector() = default;

CodeSignatureInspector& CodeSignatureInspector::shared() {
    static CodeSignatureInspector instance;
    return instance;
}

CodeSignatureSummary CodeSignatureInspector::inspect(const std::string&, bool) { return {}; }
CodeSignatureSummary CodeSignatureInspector::inspectAuditToken(const AuditToken&) { return {}; }
std::optional<std::string> CodeSignatureInspector::sha256Hex(const std::string&) { return std::nullopt; }
void CodeSignatureInspector::prewarmCommonBinaries() {}
std::string CodeSignatureInspector::resolveMainExecutable(const std::string& path) { return path; }

}  // namespace qb
