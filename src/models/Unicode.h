#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qb::unicode {

bool isValidUtf8(std::string_view text);
// Every byte below 0x80: such a text is its own canonical form.
bool isAscii(std::string_view text);
// The text with every byte that is not part of a valid UTF-8 sequence written as U+FFFD.
std::string replacingInvalidUtf8(std::string_view text);
// Full-text lower-casing; ASCII-only text takes a fast path.
std::string lowercased(std::string_view text);
// Strips white space and line breaks (Unicode separators, tab to carriage return, NEL) at both ends.
std::string trimmed(std::string_view text);
bool isWhitespaceOrNewline(char32_t cp);
// Strips horizontal white space only (tab and the Unicode space separators); line breaks stay.
std::string trimmedHorizontalWhitespace(std::string_view text);
// Splits at every line break: LF, CR, NEL, U+2028 and U+2029, each a break of its own (so CR LF
// leaves an empty line between). The breaks are not part of the lines.
std::vector<std::string> splitLines(std::string_view text);
// Canonical composition (NFC). Invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);
// Equality of texts up to canonical equivalence ("é" precomposed equals "e" + combining acute).
bool canonicallyEqual(std::string_view a, std::string_view b);
// Whether `part` occurs in `text` as whole characters: the match starts and ends on boundaries of
// user-perceived characters, so "e" is not found in an "e" that carries a combining mark. Compares
// bytes: callers bring both texts to one normal form (NFC) first.
bool containsWholeCharacters(std::string_view text, std::string_view part);
// Number of user-perceived characters (extended grapheme clusters).
size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, size_t count);
// Every run of white space and line breaks becomes one space; none is left at either end.
std::string collapsingWhitespace(std::string_view text);
// Number of Unicode scalar values; invalid bytes count one each.
size_t codePointCount(std::string_view text);
// For texts that another process chose, shown on a line of their own: control characters (C0, DEL,
// C1) and the line and paragraph separators become "\u{1B}"-style escapes and invalid bytes
// "\x{FF}", so they cannot break or forge lines; everything else, backslashes included, is kept.
std::string visibleControlCharacters(std::string_view text);

}  // namespace qb::unicode
