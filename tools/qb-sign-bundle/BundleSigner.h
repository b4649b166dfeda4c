#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qb::signing {

// Who signs: the claims written into the bundle's listing.
struct SigningIdentity {
    std::string identifier;      // empty: the bundle's CFBundleIdentifier
    std::string teamIdentifier;  // the team the product pins the public key for
    std::string authority;
};

// An Ed25519 private key. Failures throw std::runtime_error.
class PrivateKey {
public:
    static PrivateKey generate();
    // A PEM (PKCS#8) file that only its owner may read.
    static PrivateKey fromPemFile(const std::string& path);
    // Writes the key as PEM, mode 0600, to a path that does not exist yet.
    void writePemFile(const std::string& path) const;

    std::array<uint8_t, 32> publicKey() const;
    std::string publicKeyHex() const;
    std::string sign(std::string_view message) const;

private:
    struct Key;
    explicit PrivateKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
    std::shared_ptr<Key> key_;
};

// The listing of the bundle tree as CodeResources.json text: every file (mode, SHA-256) and
// link (target text) by its path below the bundle folder, Contents/_CodeSignature left out.
// Anything but folders, files and links fails.
std::string codeResourcesJson(const std::string& bundlePath, const SigningIdentity& identity);

// Writes Contents/_CodeSignature/CodeResources.json and CodeSignature, the raw signature of
// the listing's exact bytes.
void signBundle(const std::string& bundlePath, const SigningIdentity& identity, const PrivateKey& key);

}  // namespace qb::signing
