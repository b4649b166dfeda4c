/*
 * Writes errors to syslog, opening the connection once even when several threads log first
 * together.
 */
#include "platform/Logger.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace qb::Logger {

void error(std::string_view category, std::string_view message) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("pro.quellbarrow.macos", LOG_PID | LOG_NDELAY, LOG_USER); });
    // A view need not end in NUL, which %s requires.
    const std::string line = std::string(category) + " " + std::string(message);
    ::syslog(LOG_ERR, "%s", line.c_str());
}

}  // namespace qb::Logger
