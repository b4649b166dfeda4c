/*
 * Text helpers for UTF-8 byte strings, built on utf8proc. Functions that need decoding use
 * forEachCodePoint, which gives a callback each code point with its byte position, so they can cut
 * or copy the original bytes; normalisation instead hands the whole text to utf8proc_map. Input
 * need not be valid: a byte that does not decode arrives as -1, and the callbacks decide what
 * becomes of it. Several functions ask isAscii first to avoid decoding.
 */
#include "models/Unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace qb::unicode {

// The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be negative
// and pass the test.
bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

namespace {

// Calls fn(codepoint, byteOffset, byteLength) for each scalar; invalid bytes arrive as -1.
template <class Fn>
void forEachCodePoint(std::string_view text, Fn&& fn) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t cp = -1;
        const utf8proc_ssize_t n =
            utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        // On a decoding error the walk moves one byte, so it makes progress and can pick up the
        // next valid character.
        const size_t length = n > 0 ? static_cast<size_t>(n) : 1;
        fn(n > 0 ? cp : -1, pos, length);
        pos += length;
    }
}

// Four bytes hold the longest UTF-8 form. The caller passes only code points that come from a
// successful decode.
void appendUtf8(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(cp, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    // Nearly every argument and environment string is ASCII: no decoding needed.
    if (isAscii(text)) return true;
    bool valid = true;
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t, size_t) {
        if (cp < 0) valid = false;
    });
    return valid;
}

// Each undecodable byte gives its own U+FFFD, so two bad bytes in a row give two marks. The mark
// takes three bytes, so the result can outgrow the reserve.
std::string replacingInvalidUtf8(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t length) {
        if (cp < 0)
            out += "\uFFFD";
        else
            out.append(text.substr(offset, length));
    });
    return out;
}

// Maps one code point to one code point, without regard to locale or neighbours. Bytes that do not
// decode are copied unchanged.
std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (isAscii(text)) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t length) {
        if (cp < 0)
            out.append(text.substr(offset, length));
        else
            appendUtf8(out, utf8proc_tolower(cp));
    });
    return out;
}

bool isWhitespaceOrNewline(char32_t cp) {
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85) return true;
    // Keeps values beyond Unicode away from the signed cast below.
    if (cp > 0x10FFFF) return false;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Remembers where the first and the last non-space character lie and cuts once: "  a b " gives
// first 2 and end 5, so "a b" with its inner space. An undecodable byte counts as text and is
// kept.
std::string trimmed(std::string_view text) {
    size_t first = std::string_view::npos;
    size_t end = 0;
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t length) {
        if (cp >= 0 && isWhitespaceOrNewline(static_cast<char32_t>(cp))) return;
        if (first == std::string_view::npos) first = offset;
        end = offset + length;
    });
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, end - first));
}

namespace {

// Leaves out line breaks, so trimmedHorizontalWhitespace stops at a newline where trimmed would go
// on.
bool isHorizontalWhitespace(utf8proc_int32_t cp) {
    return cp == 0x09 || cp == 0x20 || (cp > 0x7F && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS);
}

bool isLineBreak(utf8proc_int32_t cp) { return cp == 0x0A || cp == 0x0D || cp == 0x85 || cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string trimmedHorizontalWhitespace(std::string_view text) {
    size_t first = std::string_view::npos;
    size_t end = 0;
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t length) {
        if (cp >= 0 && isHorizontalWhitespace(cp)) return;
        if (first == std::string_view::npos) first = offset;
        end = offset + length;
    });
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, end - first));
}

// Each break character ends a line by itself, so "a\r\nb" gives "a", "" and "b". Empty text gives
// one empty line, and a break at the end adds an empty last line.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t length) {
        if (!isLineBreak(cp)) return;
        lines.emplace_back(text.substr(start, offset - start));
        start = offset + length;
    });
    lines.emplace_back(text.substr(start));
    return lines;
}

// ASCII is already in composed form. Text that utf8proc refuses, such as invalid UTF-8, is
// returned unchanged.
std::string nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    utf8proc_uint8_t* result = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &result,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) return std::string(text);
    // utf8proc_map allocates the result with malloc, so it must be released with free, also if
    // building the string throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(result, &std::free);
    return std::string(reinterpret_cast<const char*>(result), static_cast<size_t>(n));
}

// Takes "é" as one code point and as "e" plus a combining accent for equal. Different bytes that
// are both ASCII cannot become equal through normalisation, so that case ends early.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

// Accepts a match only if it starts and ends at character boundaries: "e" is not found in "e"
// followed by a combining accent, since the match would end inside the character.
bool containsWholeCharacters(std::string_view text, std::string_view part) {
    if (part.empty()) return true;
    size_t at = text.find(part);
    if (at == std::string_view::npos) return false;
    // Between two ASCII characters there is always a boundary, except inside CR LF.
    if (isAscii(text) && text.find('\r') == std::string_view::npos) return true;
    // One slot more than the text has bytes, so that a match reaching the end can be checked too.
    // Offsets inside a multi-byte sequence stay false.
    std::vector<bool> boundary(text.size() + 1, false);
    boundary[0] = boundary[text.size()] = true;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t) {
        if (cp < 0 || previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) boundary[offset] = true;
        if (cp < 0) state = 0;
        previous = cp;
    });
    // Moves on by one byte after a refused match, so overlapping matches are tried as well.
    for (; at != std::string_view::npos; at = text.find(part, at + 1))
        if (boundary[at] && boundary[at + part.size()]) return true;
    return false;
}

// Counts what a reader sees as single characters. An undecodable byte counts as one and clears
// previous and state, so the character after it starts afresh.
size_t graphemeCount(std::string_view text) {
    size_t count = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t, size_t) {
        if (cp < 0) {
            ++count;
            previous = -1;
            state = 0;
            return;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) ++count;
        previous = cp;
    });
    return count;
}

std::string graphemePrefix(std::string_view text, size_t count) {
    size_t clusters = 0;
    size_t end = 0;
    // The callback cannot stop the walk, so this flag makes it ignore the rest once the limit is
    // reached.
    bool done = false;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t length) {
        if (done) return;
        const bool breaks = cp < 0 || previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state);
        if (cp < 0) state = 0;
        if (breaks) {
            // Tested when a further cluster begins, so combining marks of the last wanted cluster
            // are still included. A count of 0 stops at the first character and gives empty text.
            if (clusters == count) {
                done = true;
                return;
            }
            ++clusters;
        }
        previous = cp;
        end = offset + length;
    });
    return std::string(text.substr(0, end));
}

std::string collapsingWhitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t length) {
        if (cp >= 0 && isWhitespaceOrNewline(static_cast<char32_t>(cp))) {
            // A space is owed only once something has been written, and is paid by the next
            // visible character. Leading and trailing runs therefore vanish: "  a \n b " becomes
            // "a b".
            pendingSpace = !out.empty();
            return;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.append(text.substr(offset, length));
    });
    return out;
}

size_t codePointCount(std::string_view text) {
    size_t count = 0;
    forEachCodePoint(text, [&](utf8proc_int32_t, size_t, size_t) { ++count; });
    return count;
}

std::string visibleControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto appendHex = [&](uint32_t value) {
        char digits[8];
        int n = 0;
        do {
            // Digits come out lowest first and are written back in reverse. 0xA gives "A", is
            // padded with "0" and reads "0A".
            digits[n++] = kHex[value & 0xF];
            value >>= 4;
        } while (value != 0);
        if (n < 2) digits[n++] = '0';
        while (n > 0) out.push_back(digits[--n]);
    };
    forEachCodePoint(text, [&](utf8proc_int32_t cp, size_t offset, size_t length) {
        if (cp < 0) {
            out += "\\x{";
            appendHex(static_cast<unsigned char>(text[offset]));
            out.push_back('}');
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            out += "\\u{";
            appendHex(static_cast<uint32_t>(cp));
            out.push_back('}');
        } else {
            out.append(text.substr(offset, length));
        }
    });
    return out;
}

}  // namespace qb::unicode
