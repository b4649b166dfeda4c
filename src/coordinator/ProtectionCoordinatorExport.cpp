// The access-log export: the whole log as one JSON document, secrets on command lines masked.
#include "coordinator/ProtectionCoordinator.h"

#include "engine/SecretRedaction.h"
#include "models/JsonText.h"
#include "models/Unicode.h"

namespace qb {

namespace {

// A command line or path is raw bytes on Linux. One hostile argument must not make the whole log
// unexportable, so the exported copy shows invalid bytes as U+FFFD.
void replaceInvalidUtf8(Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<Json::string_t&>();
        if (!unicode::isValidUtf8(text)) text = unicode::replacingInvalidUtf8(text);
    } else if (value.is_structured()) {
        for (auto& member : value) replaceInvalidUtf8(member);
    }
}

}  // namespace

AccessEvent ProtectionCoordinator::redactExportedEventSecrets(const AccessEvent& event) {
    AccessEvent copy = event;
    if (!copy.actor.arguments.empty()) copy.actor.arguments = SecretRedaction::maskArguments(std::move(copy.actor.arguments));
    return copy;
}

std::optional<std::string> ProtectionCoordinator::exportAccessLogJSON() const {
    Json document = Json::array();
    for (const AccessEvent& event : accessLog.get()) {
        Json object = redactExportedEventSecrets(event).toJson(DateCoding::iso8601);
        replaceInvalidUtf8(object);
        document.push_back(std::move(object));
    }
    return prettyJson(document);
}

}  // namespace qb
