/*
 * Converts an update manifest to and from JSON and explains a failed decode. fromJson gives only
 * success or nothing; after a failure the same JSON can be passed to decodingFailure for a
 * sentence naming the key at fault. The key names stand in the writer, the reader and the key
 * table, and a change to a field must be made in all three.
 */
#include "services/UpdateManifest.h"

#include "models/JsonCoding.h"

namespace qb {

// No field is a Date: publishedAt travels as text, so the date coding has nothing to convert here.
Json UpdateManifest::toJson() const {
    return JsonObjectWriter(DateCoding::referenceSeconds)
        .add("schemaVersion", schemaVersion)
        .add("version", version)
        .add("buildNumber", buildNumber)
        .add("minimumSystemVersion", minimumSystemVersion)
        .add("publishedAt", publishedAt)
        .add("downloadURL", downloadURL)
        .add("sha256", sha256)
        .add("sizeBytes", sizeBytes)
        .add("bundleIdentifier", bundleIdentifier)
        .add("teamIdentifier", teamIdentifier)
        .add("releaseNotes", releaseNotes)
        .take();
}

std::optional<UpdateManifest> UpdateManifest::fromJson(const Json& json) {
    JsonObjectReader r(json, DateCoding::referenceSeconds);
    UpdateManifest m{
        .schemaVersion = r.required<int64_t>("schemaVersion"),
        .version = r.required<std::string>("version"),
        .buildNumber = r.optional<int64_t>("buildNumber"),
        .minimumSystemVersion = r.optional<std::string>("minimumSystemVersion"),
        .publishedAt = r.optional<std::string>("publishedAt"),
        .downloadURL = r.required<std::string>("downloadURL"),
        .sha256 = r.required<std::string>("sha256"),
        .sizeBytes = r.optional<int64_t>("sizeBytes"),
        .bundleIdentifier = r.optional<std::string>("bundleIdentifier"),
        .teamIdentifier = r.optional<std::string>("teamIdentifier"),
        .releaseNotes = r.optional<std::string>("releaseNotes"),
    };
    // The reader gives its verdict once, after the fields are read, so m must not be used before
    // this test.
    if (!r.ok()) return std::nullopt;
    return m;
}

std::string UpdateManifest::decodingFailure(const Json& json) {
    // Comes first because the key lookups below only make sense on an object.
    if (!json.is_object()) return "The data couldn't be read because it isn't a JSON object.";
    // A key that is not an integer is taken to be a string; a field of a third type needs more
    // than this flag.
    struct Key {
        const char* name;
        bool integer;
        bool required;
    };
    static constexpr Key kKeys[] = {
        {"schemaVersion", true, true},
        {"version", false, true},
        {"buildNumber", true, false},
        {"minimumSystemVersion", false, false},
        {"publishedAt", false, false},
        {"downloadURL", false, true},
        {"sha256", false, true},
        {"sizeBytes", true, false},
        {"bundleIdentifier", false, false},
        {"teamIdentifier", false, false},
        {"releaseNotes", false, false},
    };
    for (const auto& key : kKeys) {
        const auto found = json.find(key.name);
        // Null takes the same branch as absent, so a null "version" is reported as missing, not as
        // having the wrong type.
        if (found == json.end() || found->is_null()) {
            if (key.required) return std::string("No value for the required key '") + key.name + "'.";
            continue;
        }
        // Integers are tested by decoding, because being a number is not enough to fit 64 bits.
        const bool fits = key.integer ? decodeJson<int64_t>(*found).has_value() : found->is_string();
        if (!fits)
            return std::string("The value for the key '") + key.name + "' is not " +
                   (key.integer ? "a 64-bit integer." : "a string.");
    }
    // Reached when the table finds no fault, for instance for JSON that fromJson accepts.
    return "The data couldn't be read because it isn't in the correct format.";
}

}  // namespace qb
