/*
 * Signs an application bundle with an Ed25519 key through OpenSSL. signBundle has
 * codeResourcesJson walk the tree and describe it as JSON, then stores that text and the key's
 * signature over it inside the bundle. The key is generated or read from a PEM file, and copies of
 * a PrivateKey share one OpenSSL key. Failures are thrown, and nothing is written to the bundle
 * before the listing is complete.
 */
#include "BundleSigner.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/AtomicFile.h"
#include "platform/BundleInfo.h"
#include "platform/Digest.h"

namespace qb::signing {

namespace fs = std::filesystem;

// Frees the OpenSSL key when the last PrivateKey sharing it goes. EVP_PKEY_free accepts null, so a
// Key whose generation or reading failed can be destroyed as well.
struct PrivateKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 gives
// "0644", 0104755 gives "4755".
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

PrivateKey PrivateKey::generate() {
    auto key = std::make_shared<Key>();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // pkey is still null, which makes EVP_PKEY_keygen allocate the key into it. The result is kept
    // in ok so that the context is freed before the throw, too.
    const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key->pkey) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("Ed25519 key generation failed");
    return PrivateKey(std::move(key));
}

PrivateKey PrivateKey::fromPemFile(const std::string& path) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) throw std::runtime_error("cannot open the key file " + path);
    struct stat st {};
    // Checks the opened file and not the path, so the type and mode belong to the very file the
    // key is read from.
    if (::fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(path + " is not a regular file");
    // 077 covers all group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
    // refused.
    if ((st.st_mode & 077) != 0)
        throw std::runtime_error(path + " may be read by others: a private key must be mode 0600 or stricter");
    auto key = std::make_shared<Key>();
    key->pkey = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (key->pkey == nullptr || EVP_PKEY_id(key->pkey) != EVP_PKEY_ED25519)
        throw std::runtime_error(path + " holds no Ed25519 private key in PEM form");
    return PrivateKey(std::move(key));
}

void PrivateKey::writePemFile(const std::string& path) const {
    // O_EXCL refuses an existing path, a link included. The mode is set at creation, so the key is
    // at no moment open to others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "w"));
    // Only a successful fdopen takes over the descriptor; after a failure it has to be closed by
    // hand.
    if (!file) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    // The flush is checked here because FileCloser drops the result of fclose, and buffered bytes
    // may fail only when they are written out.
    if (PEM_write_PrivateKey(file.get(), key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        std::fflush(file.get()) != 0)
        throw std::runtime_error("cannot write " + path);
}

std::array<uint8_t, 32> PrivateKey::publicKey() const {
    std::array<uint8_t, 32> out{};
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, out.data(), &length) != 1 || length != out.size())
        throw std::runtime_error("cannot read the public key");
    return out;
}

std::string PrivateKey::publicKeyHex() const {
    const auto key = publicKey();
    return hexLower(key.data(), key.size());
}

std::string PrivateKey::sign(std::string_view message) const {
    std::string signature(64, '\0');
    size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the whole message goes in with a
    // single call.
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != 64) throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

std::string codeResourcesJson(const std::string& bundlePath, const SigningIdentity& identity) {
    // A given identifier wins; Info.plist is read only when it is empty.
    std::string identifier = identity.identifier;
    if (identifier.empty()) {
        const auto info = BundleInfo::read(bundlePath);
        if (const auto id = info ? info->string("CFBundleIdentifier") : std::nullopt) identifier = *id;
    }
    if (identifier.empty()) throw std::runtime_error("no identifier given and none in Contents/Info.plist");
    if (identity.teamIdentifier.empty()) throw std::runtime_error("no team identifier given");

    nlohmann::json files = nlohmann::json::object();
    const fs::path root(bundlePath);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (relative == "Contents/_CodeSignature") {
            // Without this, signing again would list the previous signature files, whose hashes go
            // stale once they are replaced.
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // lstat describes a link itself, where stat would describe its target and list the link as
        // a file or folder.
        if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("cannot read " + it->path().string());
        // Folders get no entry; they appear only within the paths of what they hold.
        if (S_ISDIR(st.st_mode)) continue;
        if (S_ISLNK(st.st_mode)) {
            files[relative] = {{"type", "link"}, {"target", fs::read_symlink(it->path()).string()}};
        } else if (S_ISREG(st.st_mode)) {
            const auto digest = sha256HexOfFile(it->path().string());
            if (!digest) throw std::runtime_error("cannot read " + it->path().string());
            files[relative] = {{"type", "file"}, {"mode", modeText(st.st_mode)}, {"sha256", *digest}};
        } else {
            throw std::runtime_error(it->path().string() + " is not a file, folder or link");
        }
    }
    const nlohmann::json listing = {{"identifier", identifier},
                                    {"teamIdentifier", identity.teamIdentifier},
                                    {"authority", identity.authority},
                                    {"files", files}};
    // The JSON objects keep their keys sorted, so the order in which the folder walk finds files
    // does not change the text.
    return listing.dump(2) + "\n";
}

void signBundle(const std::string& bundlePath, const SigningIdentity& identity, const PrivateKey& key) {
    const std::string listing = codeResourcesJson(bundlePath, identity);
    const std::string folder = bundlePath + "/Contents/_CodeSignature";
    if (!AtomicFile::createDirectories(folder, 0755)) throw std::runtime_error("cannot create " + folder);
    // The string that is written is also the one signed, so the signature matches the file byte
    // for byte. It is made only after the listing has been stored.
    if (!AtomicFile::write(folder + "/CodeResources.json", listing, 0644) ||
        !AtomicFile::write(folder + "/CodeSignature", key.sign(listing), 0644))
        throw std::runtime_error("cannot write the signature into " + folder);
}

}  // namespace qb::signing
