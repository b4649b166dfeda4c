// /proc/PID/stat carries a name the process chose, /proc/net/unix paths that processes chose:
// the parsers never read past their text and keep their fields' shapes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ProcessTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto info = qb::parseProcStat(text)) {
        if (info->comm.size() > text.size()) std::abort();
    }
    for (const auto& socket : qb::parseProcNetUnix(text))
        if (socket.path.empty() || socket.path[0] != '/' || socket.path.find('\n') != std::string::npos) std::abort();
    return 0;
}
