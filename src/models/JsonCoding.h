/*
 * Maps C++ values to JSON and back by picking a JsonCodec specialization from the static type at
 * compile time. Containers and records call the codecs of their parts and hand the same DateCoding
 * down, so one document keeps one date form. Decoding does not throw on a wrong type but returns
 * an empty optional, which JsonObjectReader turns into a latched failure for the record being
 * read. JsonObjectWriter is the opposite side, collecting encoded fields until take() hands over
 * the object.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/JsonText.h"
#include "models/RawEnum.h"
#include "platform/Date.h"
#include "platform/Uuid.h"

namespace qb {

// How the enclosing document writes dates: the configuration file as seconds since 2001,
// exports as ISO-8601 text.
enum class DateCoding { referenceSeconds, iso8601 };

// Records coded as JSON objects provide these two members.
template <class T>
concept JsonRecord = requires(const T& t, const Json& j, DateCoding d) {
    { t.toJson(d) } -> std::same_as<Json>;
    { T::fromJson(j, d) } -> std::same_as<std::optional<T>>;
};

// Declared without a body, so using a type that has no codec fails to compile. The second
// parameter gives the integer specialization a place for its enable_if.
template <class T, class = void>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
    static Json encode(const std::string& v, DateCoding) { return v; }
    static std::optional<std::string> decode(const Json& j, DateCoding) {
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    }
};

template <>
struct JsonCodec<bool> {
    static Json encode(bool v, DateCoding) { return v; }
    static std::optional<bool> decode(const Json& j, DateCoding) {
        if (!j.is_boolean()) return std::nullopt;
        return j.get<bool>();
    }
};

// Both bounds are inclusive. The range must contain zero, because non-negative JSON numbers are
// checked against max only.
std::optional<int64_t> decodeJsonInteger(const Json& j, int64_t min, int64_t max);

// Bool counts as integral in C++ but is coded as a JSON boolean above, so it is left out here.
template <class I>
struct JsonCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    // Refuses 64-bit unsigned types, whose maximum does not fit the int64_t bounds of
    // decodeJsonInteger; uint32_t with 4294967295 still does.
    static_assert(sizeof(I) <= 8 && (std::is_signed_v<I> || sizeof(I) < 8));
    static Json encode(I v, DateCoding) { return v; }
    static std::optional<I> decode(const Json& j, DateCoding) {
        auto v = decodeJsonInteger(j, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
        if (!v) return std::nullopt;
        // The range check makes this cast lossless: for int8_t, 200 has already been refused and
        // cannot wrap to -56.
        return static_cast<I>(*v);
    }
};

template <>
struct JsonCodec<double> {
    static Json encode(double v, DateCoding) { return v; }
    static std::optional<double> decode(const Json& j, DateCoding) {
        // Accepts integers too, which is needed because the text writer puts 5.0 out as "5".
        if (!j.is_number()) return std::nullopt;
        return j.get<double>();
    }
};

template <>
struct JsonCodec<Date> {
    static Json encode(Date v, DateCoding coding);
    static std::optional<Date> decode(const Json& j, DateCoding coding);
};

template <>
struct JsonCodec<Uuid> {
    static Json encode(const Uuid& v, DateCoding) { return v.string(); }
    static std::optional<Uuid> decode(const Json& j, DateCoding) {
        if (!j.is_string()) return std::nullopt;
        return Uuid::parse(j.get_ref<const std::string&>());
    }
};

// Enums travel as their raw text, so enumerators can be reordered without touching stored data.
// The rawValue overload is found through the enum's namespace, so it may be declared after this
// header.
template <RawEnum E>
struct JsonCodec<E> {
    static Json encode(E v, DateCoding) { return std::string(rawValue(v)); }
    static std::optional<E> decode(const Json& j, DateCoding) {
        if (!j.is_string()) return std::nullopt;
        return fromRawValue<E>(j.get_ref<const std::string&>());
    }
};

template <JsonRecord R>
struct JsonCodec<R> {
    static Json encode(const R& v, DateCoding coding) { return v.toJson(coding); }
    static std::optional<R> decode(const Json& j, DateCoding coding) { return R::fromJson(j, coding); }
};

// Keeps the element order. One element that fails to decode fails the whole vector, so callers
// never get a shortened list.
template <class T>
struct JsonCodec<std::vector<T>> {
    static Json encode(const std::vector<T>& v, DateCoding coding) {
        Json array = Json::array();
        for (const auto& element : v) array.push_back(JsonCodec<T>::encode(element, coding));
        return array;
    }
    static std::optional<std::vector<T>> decode(const Json& j, DateCoding coding) {
        if (!j.is_array()) return std::nullopt;
        std::vector<T> out;
        out.reserve(j.size());
        for (const auto& element : j) {
            auto decoded = JsonCodec<T>::decode(element, coding);
            if (!decoded) return std::nullopt;
            out.push_back(std::move(*decoded));
        }
        return out;
    }
};

// Written in the set's sorted order. On reading, duplicates collapse without an error:
// ["a","b","a"] gives two elements, while one bad element still fails the whole set.
template <class T>
struct JsonCodec<std::set<T>> {
    static Json encode(const std::set<T>& v, DateCoding coding) {
        Json array = Json::array();
        for (const auto& element : v) array.push_back(JsonCodec<T>::encode(element, coding));
        return array;
    }
    static std::optional<std::set<T>> decode(const Json& j, DateCoding coding) {
        if (!j.is_array()) return std::nullopt;
        std::set<T> out;
        for (const auto& element : j) {
            auto decoded = JsonCodec<T>::decode(element, coding);
            if (!decoded) return std::nullopt;
            out.insert(std::move(*decoded));
        }
        return out;
    }
};

template <class T>
Json encodeJson(const T& value, DateCoding coding = DateCoding::referenceSeconds) {
    return JsonCodec<T>::encode(value, coding);
}

template <class T>
std::optional<T> decodeJson(const Json& value, DateCoding coding = DateCoding::referenceSeconds) {
    return JsonCodec<T>::decode(value, coding);
}

// Reads the fields of one object. A missing required key, a wrong type or an unknown raw value
// latches failure; JSON null counts as absent; unknown keys are ignored.
class JsonObjectReader {
public:
    // Keeps a pointer to the caller's value, not a copy, so that value must outlive the reader.
    // Anything but an object fails at once, and each later lookup then finds nothing.
    JsonObjectReader(const Json& value, DateCoding coding) : object_(value.is_object() ? &value : nullptr), coding_(coding) {
        ok_ = object_ != nullptr;
    }

    bool ok() const { return ok_; }

    // Returns a default-constructed T on failure so that the caller can go on reading; the result
    // means something only if ok() is still true afterwards.
    template <class T>
    T required(std::string_view key) {
        const Json* value = find(key);
        if (!value) {
            ok_ = false;
            return T{};
        }
        auto decoded = JsonCodec<T>::decode(*value, coding_);
        if (!decoded) {
            ok_ = false;
            return T{};
        }
        return std::move(*decoded);
    }

    // An absent or null key gives nothing and leaves ok() alone, but a present value that does not
    // decode latches failure. The caller can tell the two apart only through ok().
    template <class T>
    std::optional<T> optional(std::string_view key) {
        const Json* value = find(key);
        if (!value) return std::nullopt;
        auto decoded = JsonCodec<T>::decode(*value, coding_);
        if (!decoded) ok_ = false;
        return decoded;
    }

private:
    const Json* find(std::string_view key) const;

    const Json* object_;
    DateCoding coding_;
    bool ok_ = true;
};

// Builds one object in declaration order; absent optionals leave their key out.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(DateCoding coding) : coding_(coding) {}

    // Adding a key twice replaces the value and keeps the key's first position.
    template <class T>
    JsonObjectWriter& add(const char* key, const T& value) {
        object_[key] = JsonCodec<T>::encode(value, coding_);
        return *this;
    }

    // More specialized than the overload above, so optionals land here and need no codec of their
    // own.
    template <class T>
    JsonObjectWriter& add(const char* key, const std::optional<T>& value) {
        if (value) object_[key] = JsonCodec<T>::encode(*value, coding_);
        return *this;
    }

    // Moves the object out, so it must be the last call on the writer.
    Json take() { return std::move(object_); }

private:
    DateCoding coding_;
    Json object_ = Json::object();
};

// Parses text without throwing; malformed text gives nothing.
std::optional<Json> parseJson(std::string_view text);

}  // namespace qb
