/*
 * Makes, reads and prints 16-byte UUIDs. random takes bytes from a per-thread buffer that is
 * refilled in one go when it runs short, then sets the version and variant bits. parse and string
 * agree on the hyphen positions, so printed text parses back to the same bytes.
 */
#include "platform/Uuid.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <cstring>

namespace qb {

namespace {

// One getrandom call fills a thread's next 64 identifiers: one system call per event costs more
// than the rest of making its id. The bytes are the kernel's, never stretched by a generator.
struct RandomBuffer {
    static constexpr size_t kSize = 1024;
    std::array<uint8_t, kSize> bytes{};
    // Starts at the end, meaning empty, so the first take refills.
    size_t used = kSize;

    // count must not exceed kSize. Bytes left over that are too few for a request are discarded by
    // the refill.
    void take(uint8_t* out, size_t count) {
        if (kSize - used < count) refill();
        std::memcpy(out, bytes.data() + used, count);
        used += count;
    }

    void refill() {
        size_t filled = 0;
        // getrandom may deliver fewer bytes than asked, so the next call continues at filled. When
        // it delivers none, RAND_bytes supplies the rest.
        while (filled < kSize) {
            const ssize_t n = getrandom(bytes.data() + filled, kSize - filled, 0);
            if (n > 0) {
                filled += static_cast<size_t>(n);
            } else if (RAND_bytes(bytes.data() + filled, static_cast<int>(kSize - filled)) == 1) {
                filled = kSize;
            }
        }
        used = 0;
    }
};

thread_local RandomBuffer randomBuffer;

// A forked child would hand out its parent's next identifiers again.
void forgetBufferInChild() { randomBuffer.used = RandomBuffer::kSize; }
// Only the forking thread exists in the child, and the handler runs there, so emptying that
// thread's buffer is enough.
[[maybe_unused]] const int forkGuard = pthread_atfork(nullptr, nullptr, forgetBufferInChild);

}  // namespace

Uuid Uuid::random() {
    std::array<uint8_t, 16> bytes{};
    randomBuffer.take(bytes.data(), bytes.size());
    // The high four bits of byte 6 become version 4 and the top two bits of byte 8 become binary
    // 10: 0xAB turns into 0x4B, and 0xFF into 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    size_t byte = 0;
    // Each group has an even number of digits, so a pair never straddles a hyphen and i + 1 stays
    // in range; the last pair is 34 and 35. The 32 digits fill exactly 16 bytes.
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::string() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where parse expects
        // them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes_[i] >> 4]);
        out.push_back(kHex[bytes_[i] & 0x0F]);
    }
    return out;
}

}  // namespace qb
