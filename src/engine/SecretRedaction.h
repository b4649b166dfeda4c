#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Masks secrets that stand on a command line: the value after a password or token flag, the
// value of a name=value argument whose name holds a secret word, a PEM private key, and
// well-known API token shapes. Used for the access-log export and wherever argument text is
// copied into a reason or touched path.
namespace SecretRedaction {

std::vector<std::string> maskArguments(std::vector<std::string> arguments);
// The same masking over the blank-separated words of one command text, keeping its blanks.
std::string maskCommandText(std::string_view text);

}  // namespace SecretRedaction

}  // namespace qb
