#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qb {

// Records code to ordered objects, so the compact form keeps declaration order.
using Json = nlohmann::ordered_json;

// The system's display and export form: keys sorted, " : " between key and value,
// two-space indent, "/" written as "\/", "[]" and "{}" for empty containers, no final line feed.
std::string prettyJson(const Json& value);
// The configuration file's form: no white space, keys in the order they were added, "\/" as above.
std::string compactJson(const Json& value);

}  // namespace qb
