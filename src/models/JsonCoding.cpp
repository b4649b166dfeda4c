/*
 * Range-checked integer decoding, both date forms, key lookup and parsing for the JSON codecs,
 * with failure told by an empty result or a null pointer.
 */
#include "models/JsonCoding.h"

namespace qb {

std::optional<int64_t> decodeJsonInteger(const Json& j, int64_t min, int64_t max) {
    if (j.is_number_unsigned()) {
        const uint64_t v = j.get<uint64_t>();
        // Compared as unsigned, so a value of 2^63 or more is refused before the cast could make
        // it negative.
        if (v > static_cast<uint64_t>(max)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    // Also true for unsigned numbers, so those had to be handled first. A float such as 3.0
    // matches neither test and is refused.
    if (j.is_number_integer()) {
        const int64_t v = j.get<int64_t>();
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

Json JsonCodec<Date>::encode(Date v, DateCoding coding) {
    if (coding == DateCoding::iso8601) return iso8601(v);
    return v.sinceReference;
}

std::optional<Date> JsonCodec<Date>::decode(const Json& j, DateCoding coding) {
    if (coding == DateCoding::iso8601) {
        if (!j.is_string()) return std::nullopt;
        return parseIso8601(j.get_ref<const std::string&>());
    }
    if (!j.is_number()) return std::nullopt;
    return Date::fromReference(j.get<double>());
}

const Json* JsonObjectReader::find(std::string_view key) const {
    if (!object_) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<Json> parseJson(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace qb
