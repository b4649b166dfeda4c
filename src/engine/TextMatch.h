/*
 * Small stateless text tests, single and over whole tables, that work on views and copy no text.
 */
#pragma once

#include <string_view>

// The plain text tests the engine's tables are matched with: exact, case-sensitive.
namespace qb::text {

inline bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
inline bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

// Takes whatever can be looped over with entries that convert to a string view; an empty table
// gives false.
template <class Table>
bool isOneOf(const Table& table, std::string_view value) {
    for (std::string_view entry : table)
        if (entry == value) return true;
    return false;
}

// An empty needle is found in every text, so one such entry makes the answer true throughout.
template <class Table>
bool containsAny(std::string_view text, const Table& needles) {
    for (std::string_view needle : needles)
        if (contains(text, needle)) return true;
    return false;
}

// An empty prefix likewise matches every text.
template <class Table>
bool hasAnyPrefix(std::string_view text, const Table& prefixes) {
    for (std::string_view prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

}  // namespace qb::text
