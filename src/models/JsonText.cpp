/*
 * Turns a JSON value into text with one recursive writer that serves both public forms. The pretty
 * flag decides on key sorting, line breaks and the spacing round the colon, while strings and
 * numbers come out the same in both. For example, an object with b = 1 and then a = [] is written
 * compactly as {"b":1,"a":[]}, but the pretty form puts a first.
 */
#include "models/JsonText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace qb {

namespace {

void appendString(std::string& out, const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void appendDouble(std::string& out, double value) {
    // JSON has no form for NaN or infinity. The null written instead counts as absent when read
    // back.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Whole numbers lose their fraction part, so 5.0 gives "5". The limit keeps the cast within
    // long long and the digits exact; 1e15 itself takes the path below.
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        out += std::to_string(static_cast<long long>(value));
        return;
    }
    char buffer[64];
    // Gives the shortest text that reads back as the same double, independent of the locale. No
    // terminating zero is written, so the end comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void write(std::string& out, const Json& value, bool pretty, int depth) {
    auto newline = [&](int level) {
        if (!pretty) return;
        out.push_back('\n');
        out.append(static_cast<size_t>(level) * 2, ' ');
    };
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            // Pointers to the keys inside the value, which allow sorting without copying the
            // strings or changing the object.
            std::vector<const std::string*> keys;
            keys.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
            // Sorts by bytes, so "Z" comes before "a". The compact form skips this and keeps the
            // order of insertion.
            if (pretty) std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
            out.push_back('{');
            bool first = true;
            for (const std::string* key : keys) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                appendString(out, *key);
                out += pretty ? " : " : ":";
                write(out, value.at(*key), pretty, depth + 1);
            }
            // Back to the parent's depth, so the closing brace lines up with the line that opened
            // it.
            newline(depth);
            out.push_back('}');
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                write(out, element, pretty, depth + 1);
            }
            newline(depth);
            out.push_back(']');
            return;
        }
        case Json::value_t::string: appendString(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(value.get<int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); return;
        case Json::value_t::number_float: appendDouble(out, value.get<double>()); return;
        default: out += "null"; return;
    }
}

}  // namespace

std::string prettyJson(const Json& value) {
    std::string out;
    write(out, value, true, 0);
    return out;
}

std::string compactJson(const Json& value) {
    std::string out;
    write(out, value, false, 0);
    return out;
}

}  // namespace qb
