#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/JsonText.h"

namespace qb {

// The JSON document that announces an update. Decoding is strict: a missing required key or a
// value of the wrong type fails it; null counts as absent; unknown keys are ignored.
struct UpdateManifest {
    int64_t schemaVersion = 0;
    std::string version;
    std::optional<int64_t> buildNumber;
    std::optional<std::string> minimumSystemVersion;
    std::optional<std::string> publishedAt;
    std::string downloadURL;
    std::string sha256;
    std::optional<int64_t> sizeBytes;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> releaseNotes;

    Json toJson() const;
    static std::optional<UpdateManifest> fromJson(const Json& json);
    // Why fromJson refuses this value: the first key that is missing or of the wrong type.
    static std::string decodingFailure(const Json& json);

    friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

}  // namespace qb
