/*
 * Builds a small app bundle on disk and signs it with a key generated in memory. create() lays out
 * the tree, listing() describes its links and regular files as JSON, and sign() stores that JSON
 * next to an Ed25519 signature over the same bytes. A change made to the tree after sign() is
 * missing from the stored listing until sign() runs again.
 */
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/TestFiles.h"

namespace qb::test {

// An Ed25519 key made for one test; signing stays in the tests, the product only verifies.
class TestSigningKey {
public:
    TestSigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* key = nullptr;
        // EVP_PKEY_CTX_free accepts null, so one branch serves both a context that was never made
        // and a generation that failed.
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
            EVP_PKEY_CTX_free(ctx);
            throw std::runtime_error("Ed25519 key generation failed");
        }
        EVP_PKEY_CTX_free(ctx);
        key_.reset(key);
    }

    std::array<uint8_t, 32> publicKey() const {
        std::array<uint8_t, 32> out{};
        std::size_t length = out.size();
        EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length);
        return out;
    }

    std::string sign(std::string_view message) const {
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so the digest argument stays null and the whole message
        // goes through the one-shot EVP_DigestSign rather than update and final calls.
        const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok || length != 64) throw std::runtime_error("Ed25519 signing failed");
        return signature;
    }

private:
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    // Sole owner of the key, which makes TestSigningKey movable but not copyable.
    std::unique_ptr<EVP_PKEY, Free> key_;
};

inline std::string testSha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Room for two hex digits and the terminating null; the byte 10 becomes "0a", so a SHA-256
    // digest gives 64 characters.
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// The name is inserted unescaped, so it must not contain XML characters such as & or <. The
// identifier repeats SignedTestBundle::kIdentifier; change both together, or the plist and the
// listing disagree.
inline std::string infoPlistDeclaring(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>\n"
           "<key>CFBundleIdentifier</key><string>pro.quellbarrow.testapp</string>\n"
           "<key>CFBundleShortVersionString</key><string>1.2.3</string>\n"
           "</dict></plist>\n";
}

// Name.app with Info.plist, MacOS/<executable>, Resources/readme.txt and a relative link
// Resources/tool -> ../MacOS/<executable>; sign() writes the listing of the tree as it
// stands and its signature.
struct SignedTestBundle {
    std::string root;
    std::string executable;

    static constexpr const char* kTeam = "QBTEST1234";
    static constexpr const char* kIdentifier = "pro.quellbarrow.testapp";
    static constexpr const char* kAuthority = "Quellbarrow Test Signing";

    static SignedTestBundle create(const std::string& parent, const std::string& name = "Tool",
                                   const std::string& executableContent = "#!/bin/sh\necho tool\n") {
        SignedTestBundle b;
        b.root = parent + "/" + name + ".app";
        // With parent "/tmp/x" and the default name this is "/tmp/x/Tool.app/Contents/MacOS/Tool".
        b.executable = b.root + "/Contents/MacOS/" + name;
        writeFile(b.root + "/Contents/Info.plist", infoPlistDeclaring(name));
        writeFile(b.executable, executableContent, 0755);
        writeFile(b.root + "/Contents/Resources/readme.txt", "hello\n");
        // create_symlink makes no folders, so Resources must exist by now. It throws when the link
        // is already there, so create() cannot be repeated for the same parent and name.
        std::filesystem::create_symlink("../MacOS/" + name, b.root + "/Contents/Resources/tool");
        return b;
    }

    std::string path(const std::string& relative) const { return root + "/" + relative; }

    nlohmann::json listing(const std::string& team = kTeam) const {
        nlohmann::json files = nlohmann::json::object();
        namespace fs = std::filesystem;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(root).string();
            // The signature folder stays out because the listing cannot hold its own hash; this
            // also lets a signed bundle be signed again with the same result.
            if (relative == "Contents/_CodeSignature") {
                it.disable_recursion_pending();
                continue;
            }
            // lstat describes the link itself. With stat, Resources/tool would be listed as a
            // second regular file instead of a link with its target.
            struct stat st {};
            ::lstat(it->path().c_str(), &st);
            if (S_ISLNK(st.st_mode)) {
                files[relative] = {{"type", "link"}, {"target", fs::read_symlink(it->path()).string()}};
            } else if (S_ISREG(st.st_mode)) {
                char mode[8];
                // The mask drops the file type bits, so a st_mode of 0100755 is written as "0755".
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
                files[relative] = {{"type", "file"}, {"mode", mode}, {"sha256", testSha256(readFile(it->path()))}};
            }
        }
        // Folders get no entry of their own, so an empty one leaves no trace in the listing.
        return {{"identifier", kIdentifier}, {"teamIdentifier", team}, {"authority", kAuthority}, {"files", files}};
    }

    // Signs the text as given without comparing it with the tree, so a test can put a valid
    // signature on an altered listing.
    void writeSigned(const std::string& listingText, const TestSigningKey& key) const {
        writeFile(path("Contents/_CodeSignature/CodeResources.json"), listingText);
        writeFile(path("Contents/_CodeSignature/CodeSignature"), key.sign(listingText));
    }

    void sign(const TestSigningKey& key, const std::string& team = kTeam) const {
        writeSigned(listing(team).dump(2), key);
    }
};

}  // namespace qb::test
