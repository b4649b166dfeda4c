#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qb {

// Reading a file that another process may control (a bundle's Info.plist, a script named on a
// command line): the final component is not followed unless the caller wants the link's target
// judged, the open never blocks (a FIFO must not hang a thread), and the descriptor must be a
// regular file. A read error gives no result, never a partial one.
struct UntrustedFileRead {
    enum class Failure { none, cannotOpen, notRegularFile, readError };
    Failure failure = Failure::none;
    int error = 0;            // errno of a failed open or read
    std::string bytes;        // at most maxBytes
    bool truncated = false;   // the file holds more than maxBytes
    bool ok() const { return failure == Failure::none; }
};

enum class FinalLink { refuse, follow };

UntrustedFileRead readUntrustedFile(const std::string& path, size_t maxBytes, FinalLink finalLink = FinalLink::refuse);

}  // namespace qb
