#include "platform/ProcessTable.h"

#include <unistd.h>

#include <charconv>

#include "platform/LinuxProcessTable.h"

namespace qb {

namespace {

template <class T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The next field separated by single or repeated spaces; advances `text` past it.
std::string_view nextField(std::string_view& text) {
    size_t start = 0;
    while (start < text.size() && text[start] == ' ') ++start;
    size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    const auto field = text.substr(start, end - start);
    text.remove_prefix(end);
    return field;
}

}  // namespace

const ProcessTable& ProcessTable::system() {
    static const LinuxProcessTable instance;
    return instance;
}

ProcessStartTime splitStartTime(uint64_t ticks) {
    static const uint64_t hz = [] {
        const long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? static_cast<uint64_t>(v) : uint64_t{100};
    }();
    return {ticks / hz, (ticks % hz) * 1000000 / hz};
}

std::string buildArgumentBlock(std::string_view executablePath, std::string_view cmdline, std::string_view environ) {
    // The kernel gives a program started without arguments one empty argument. In the block it
    // would vanish into the path's padding and turn the first environment string into an
    // argument, so a leading empty argument is left out (the parser drops empty ones anyway).
    while (!cmdline.empty() && cmdline.front() == '\0') cmdline.remove_prefix(1);
    uint32_t argc = 0;
    for (char c : cmdline)
        if (c == '\0') ++argc;
    // A process that rewrote its command line may leave the last string unterminated.
    const bool unterminated = !cmdline.empty() && cmdline.back() != '\0';
    if (unterminated) ++argc;

    std::string block;
    block.reserve(16 + executablePath.size() + cmdline.size() + environ.size());
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((argc >> (8 * i)) & 0xff));
    block.append(executablePath);
    // The kernel pads the path with NUL bytes to pointer alignment; at least one.
    do {
        block.push_back('\0');
    } while (block.size() % sizeof(void*) != 0);
    block.append(cmdline);
    if (unterminated) block.push_back('\0');
    block.append(environ);
    if (!environ.empty() && environ.back() != '\0') block.push_back('\0');
    return block;
}

std::optional<ProcessBsdInfo> parseProcStat(std::string_view text) {
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcessBsdInfo info;
    std::string_view head = text.substr(0, open);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    if (!parseNumber(head, info.pid)) return std::nullopt;
    info.comm = std::string(text.substr(open + 1, close - open - 1));

    // Fields after the name, numbered as in proc(5): 3 is the state, 4 the parent, 22 the start.
    std::string_view rest = text.substr(close + 1);
    const auto state = nextField(rest);
    if (state.size() != 1) return std::nullopt;
    info.state = state[0];
    if (!parseNumber(nextField(rest), info.ppid)) return std::nullopt;
    for (int field = 5; field < 22; ++field)
        if (nextField(rest).empty()) return std::nullopt;
    if (!parseNumber(nextField(rest), info.startTime)) return std::nullopt;
    return info;
}

std::vector<ListeningUnixSocket> parseProcNetUnix(std::string_view text) {
    constexpr uint32_t kAcceptingConnections = 0x10000;  // __SO_ACCEPTCON
    std::vector<ListeningUnixSocket> result;
    bool header = true;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (header) {
            header = false;
            continue;
        }
        // Num RefCount Protocol Flags Type St Inode Path
        nextField(line);
        nextField(line);
        nextField(line);
        uint32_t flags = 0;
        if (!parseNumber(nextField(line), flags, 16)) continue;
        nextField(line);
        nextField(line);
        uint64_t inode = 0;
        if (!parseNumber(nextField(line), inode)) continue;
        if (line.empty() || line[0] != ' ') continue;
        line.remove_prefix(1);
        if ((flags & kAcceptingConnections) == 0 || line.empty() || line[0] != '/') continue;
        result.push_back({inode, std::string(line)});
    }
    return result;
}

}  // namespace qb
