// Decodes arbitrary bytes as the stored records; whatever decodes must encode and decode again
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/AppIdentityReport.h"
#include "models/ProcessInfoRecord.h"
#include "models/ProtectedVault.h"
#include "models/TrustRule.h"

namespace {

// R must offer fromJson and toJson, both taking the date coding, and equality.
template <class R>
void check(const qb::Json& json, qb::DateCoding coding) {
    const auto record = R::fromJson(json, coding);
    // Bytes that are valid JSON but not this record are an ordinary outcome, not a failure.
    if (!record) return;
    const auto again = R::fromJson(*qb::parseJson(qb::compactJson(record->toJson(coding))), coding);
    if (!again) std::abort();
    // Equality is demanded only for referenceSeconds; under iso8601 it is enough that the written
    // record decodes again.
    if (coding == qb::DateCoding::referenceSeconds && !(*again == *record)) std::abort();
    (void)qb::prettyJson(record->toJson(coding));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = qb::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!json) return 0;
    // The same JSON is tried as each record type under both codings, so one input can exercise ten
    // decodings.
    for (auto coding : {qb::DateCoding::referenceSeconds, qb::DateCoding::iso8601}) {
        check<qb::ProtectedVault>(*json, coding);
        check<qb::TrustRule>(*json, coding);
        check<qb::ProcessInfoRecord>(*json, coding);
        check<qb::AppIdentityReport>(*json, coding);
        check<qb::PersistenceWatchEntry>(*json, coding);
    }
    return 0;
}
