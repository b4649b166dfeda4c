#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qb {

// The update's disk image: a tar archive (gzip allowed) with the application bundle at its top.
// "Attaching" extracts it into a mount folder; "detaching" empties that folder again.
namespace DiskImage {

inline constexpr uint64_t kMaxEntries = 100000;
inline constexpr uint64_t kMaxExtractedBytes = uint64_t{1} << 30;

// Extracts the image into the existing folder mountPoint, never writing outside it: absolute
// paths, ".." components, devices, FIFOs, sockets, setuid and setgid bits and hard links to
// anything but a file extracted before are refused, and so is an image past the entry or byte
// bound. Nothing on success, else the reason (libarchive's own text for a damaged archive).
std::optional<std::string> attach(const std::string& imagePath, const std::string& mountPoint);

// Removes what attach extracted; the folder itself stays. A link at mountPoint is left alone.
void detach(const std::string& mountPoint);

}  // namespace DiskImage

}  // namespace qb
