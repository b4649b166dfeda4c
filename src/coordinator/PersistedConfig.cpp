/*
 * Turns the configuration into one JSON object and back. Both directions list the keys by hand, so
 * a new field needs the same key in toJson and in fromJson. The map codec stands first because the
 * baseline hashes are written and read further down, and a specialization has to be declared
 * before its first use.
 */
#include "coordinator/PersistedConfig.h"

namespace qb {

// The baseline is a JSON object of path to hash.
template <>
struct JsonCodec<std::map<std::string, std::string>> {
    static Json encode(const std::map<std::string, std::string>& hashes, DateCoding) {
        Json object = Json::object();
        for (const auto& [path, hash] : hashes) object[path] = hash;
        return object;
    }
    static std::optional<std::map<std::string, std::string>> decode(const Json& json, DateCoding) {
        if (!json.is_object()) return std::nullopt;
        std::map<std::string, std::string> hashes;
        for (auto it = json.begin(); it != json.end(); ++it) {
            // One value that is not a string rejects the whole map: {"/a": "x", "/b": 3} decodes
            // to nothing, not to a map with /a alone.
            if (!it.value().is_string()) return std::nullopt;
            hashes[it.key()] = it.value().get<std::string>();
        }
        return hashes;
    }
};

Json PersistedConfig::toJson(DateCoding coding) const {
    return JsonObjectWriter(coding)
        .add("globalMode", globalMode)
        .add("vaults", vaults)
        .add("trustRules", trustRules)
        .add("persistenceBaselineHashes", persistenceBaselineHashes)
        .add("confirmBeforeQuit", confirmBeforeQuit)
        .add("autoUpdateEnabled", autoUpdateEnabled)
        .add("appLanguage", appLanguage)
        .add("maxAccessLogEvents", maxAccessLogEvents)
        .take();
}

std::optional<PersistedConfig> PersistedConfig::fromJson(const Json& json, DateCoding coding) {
    JsonObjectReader r(json, coding);
    PersistedConfig config;
    config.globalMode = r.required<VaultProtectionMode>("globalMode");
    config.vaults = r.required<std::vector<ProtectedVault>>("vaults");
    config.trustRules = r.required<std::vector<TrustRule>>("trustRules");
    config.persistenceBaselineHashes = r.required<std::map<std::string, std::string>>("persistenceBaselineHashes");
    // These keys may be absent without failing the read. loadConfigurationIfPresent supplies the
    // defaults for the ones left empty.
    config.confirmBeforeQuit = r.optional<bool>("confirmBeforeQuit");
    config.autoUpdateEnabled = r.optional<bool>("autoUpdateEnabled");
    config.appLanguage = r.optional<AppLanguage>("appLanguage");
    config.maxAccessLogEvents = r.optional<int64_t>("maxAccessLogEvents");
    // The reader collects failures while the fields are read, so one test here covers them all.
    // Until it passes, config may be only partly filled.
    if (!r.ok()) return std::nullopt;
    return config;
}

}  // namespace qb
