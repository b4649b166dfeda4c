// qb-sign-bundle: signs a Quellbarrow .app folder for the self-update, or makes a key.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "BundleSigner.h"

namespace {

// Returns 2 so that callers can write `return usage();`, which keeps a bad command line distinct
// from exit code 1, used for a failed operation.
int usage() {
    std::fputs(
        "usage: qb-sign-bundle --key KEY.pem --team TEAM [--identifier ID] [--authority TEXT] Bundle.app\n"
        "       qb-sign-bundle --generate-key KEY.pem\n"
        "       qb-sign-bundle --public-key KEY.pem\n"
        "Signing writes Contents/_CodeSignature/CodeResources.json and its Ed25519 signature.\n"
        "The public key (hexadecimal) goes into the build as QB_PUBLISHER_KEYS=TEAM:HEX.\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qb::signing;
    std::string keyFile, bundle, generate, show;
    // The identifier may stay empty, as nothing below requires it; the team has to be given for
    // signing.
    SigningIdentity identity{.identifier = "", .teamIdentifier = "", .authority = "Quellbarrow Publisher"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option in last place has no value, so it matches no branch, starts with "-" and ends
        // in usage(). With `--key a.pem` the ++i consumes a.pem, so it isn't taken for the bundle;
        // a second bare path is refused.
        const bool hasValue = i + 1 < argc;
        if (arg == "--key" && hasValue) keyFile = argv[++i];
        else if (arg == "--team" && hasValue) identity.teamIdentifier = argv[++i];
        else if (arg == "--identifier" && hasValue) identity.identifier = argv[++i];
        else if (arg == "--authority" && hasValue) identity.authority = argv[++i];
        else if (arg == "--generate-key" && hasValue) generate = argv[++i];
        else if (arg == "--public-key" && hasValue) show = argv[++i];
        else if (!arg.starts_with("-") && bundle.empty()) bundle = arg;
        else return usage();
    }
    try {
        // Key generation wins over the other modes if several are given. The public key is printed
        // only once the file is written, since an exception skips the printf.
        if (!generate.empty()) {
            const PrivateKey key = PrivateKey::generate();
            key.writePemFile(generate);
            std::printf("%s\n", key.publicKeyHex().c_str());
            return 0;
        }
        if (!show.empty()) {
            std::printf("%s\n", PrivateKey::fromPemFile(show).publicKeyHex().c_str());
            return 0;
        }
        // Checked only here because the two key modes need neither team nor bundle.
        if (keyFile.empty() || bundle.empty() || identity.teamIdentifier.empty()) return usage();
        signBundle(bundle, identity, PrivateKey::fromPemFile(keyFile));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qb-sign-bundle: %s\n", error.what());
        return 1;
    }
}
