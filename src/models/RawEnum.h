#pragma once

#include <optional>
#include <string_view>

namespace qb {

// Enumerations persisted by raw value specialise EnumCases with their cases in declaration order
// and provide rawValue(E) next to the type.
template <class E>
struct EnumCases;

template <class E>
constexpr const auto& allCases() {
    return EnumCases<E>::values;
}

template <class E>
concept RawEnum = requires(E e) {
    EnumCases<E>::values;
    { rawValue(e) } -> std::convertible_to<std::string_view>;
};

// The case whose raw value is exactly `raw`, or nothing.
template <RawEnum E>
std::optional<E> fromRawValue(std::string_view raw) {
    for (E e : allCases<E>())
        if (rawValue(e) == raw) return e;
    return std::nullopt;
}

}  // namespace qb
