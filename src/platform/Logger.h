#pragma once

#include <string_view>

namespace qb {

// The system log (syslog, ident "pro.quellbarrow.macos"), the category as the message's first word.
namespace Logger {

void error(std::string_view category, std::string_view message);

}  // namespace Logger

}  // namespace qb
