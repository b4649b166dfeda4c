/*
 * Wraps OpenSSL's EVP calls to hash descriptors, files and memory and to check Ed25519 signatures.
 * The path version opens a regular file and passes its descriptor to the chunked reader, while
 * bytes already in memory are hashed in one call. Digests leave as lower-case hexadecimal text
 * through one shared formatter. No state passes between calls except a read buffer kept per
 * thread.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/FileHandle.h"

namespace qb {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const EVP_MD* algorithm(DigestKind kind) { return kind == DigestKind::md5 ? EVP_md5() : EVP_sha256(); }

}  // namespace

// Each byte becomes two digits, high half first, so 0xA5 gives "a5". A count of 0 gives an empty
// string.
std::string hexLower(const uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out(count * 2, '0');
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

static std::optional<std::string> finish(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, md, &length) != 1) return std::nullopt;
    return hexLower(md, length);
}

std::optional<std::string> digestHexOfDescriptor(int fd, DigestKind kind) {
    if (fd < 0) return std::nullopt;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), algorithm(kind), nullptr) != 1) return std::nullopt;
    // Static to keep 64 KiB off the stack, and per thread so that digests running at once do not
    // overwrite each other's data.
    static thread_local unsigned char buffer[65536];
    off_t offset = 0;
    for (;;) {
        // Reading at an explicit offset leaves the descriptor's own file position alone, so it
        // neither affects the digest nor changes for others sharing the descriptor.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n)) != 1) return std::nullopt;
        offset += n;
    }
    return finish(ctx.get());
}

std::optional<std::string> sha256HexOfFile(const std::string& path) {
    const FileHandle file = FileHandle::openRegular(path, LinkPolicy::follow);
    if (!file) return std::nullopt;
    return digestHexOfDescriptor(file.fd(), DigestKind::sha256);
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
    return hexLower(md, length);
}

bool verifyEd25519(const std::array<uint8_t, 32>& publicKey, std::string_view message, std::string_view signature) {
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it in the one-shot
    // form used below.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL may return 0 or a negative value on failure, hence the comparison with 1.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace qb
