#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

enum class DigestKind { md5, sha256 };

// A digest of some content, with the algorithm that made it.
struct ContentDigest {
    DigestKind kind = DigestKind::sha256;
    std::string hex;

    friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
};

// Lower-case hexadecimal digest of everything the descriptor holds from offset 0, read in
// 65,536-byte chunks; nothing when a read fails.
std::optional<std::string> digestHexOfDescriptor(int fd, DigestKind kind);

// SHA-256 of a regular file's bytes (links followed); nothing when the path is not a
// readable regular file or a read fails.
std::optional<std::string> sha256HexOfFile(const std::string& path);

std::string sha256Hex(std::string_view bytes);

std::string hexLower(const uint8_t* bytes, std::size_t count);

// Verifies a 64-byte Ed25519 signature of message with a raw 32-byte public key.
bool verifyEd25519(const std::array<uint8_t, 32>& publicKey, std::string_view message, std::string_view signature);

}  // namespace qb
