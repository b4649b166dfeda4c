/*
 * Runs the signing tool as a child process and checks that SignedBundleIdentity accepts its
 * result, then covers parsing of the publisher keys setting. The signing test works on one bundle
 * and one key file in sequence. It signs, verifies, and then spoils first the bundle and later the
 * key file's mode, so its steps cannot be reordered freely.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BundleSigner.h"
#include "platform/CodeIdentity.h"
#include "platform/SignedBundleIdentity.h"
#include "support/ChildProcess.h"
#include "support/SignedTestBundle.h"
#include "support/TempHome.h"

namespace qb {
namespace {

// The exit status of the signing tool run with these arguments.
int runTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{QB_SIGN_TOOL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = test::ChildProcess::spawn(QB_SIGN_TOOL_PATH, argv, test::SpawnOptions::notWaiting());
    const auto status = child.wait(60000);
    // Real exit statuses are not negative, so -1 stands apart for a child that gave no normal
    // exit, such as one ended by a signal.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(BundleSigningTool, SignedBundleVerifiesWithThePinnedPublicKeyOnly) {
    const test::TempHome home;
    const auto bundle = test::SignedTestBundle::create(home.path());
    const auto key = signing::PrivateKey::generate();
    key.writePemFile(home.at("publisher.pem"));
    ASSERT_EQ(runTool({"--key", home.at("publisher.pem"), "--team", "QBTEST1234", bundle.root}), 0);

    const PublisherKeys pinned{{"QBTEST1234", key.publicKey()}};
    const auto facts = SignedBundleIdentity(pinned).verifyBundle(bundle.root);
    EXPECT_TRUE(facts.isValid) << facts.failure;
    EXPECT_EQ(facts.identifier, "pro.quellbarrow.testapp");  // from Info.plist
    EXPECT_EQ(facts.teamIdentifier, "QBTEST1234");

    // Another key, or any change after signing, fails.
    const PublisherKeys other{{"QBTEST1234", signing::PrivateKey::generate().publicKey()}};
    EXPECT_FALSE(SignedBundleIdentity(other).verifyBundle(bundle.root).isValid);
    // From here on the bundle no longer matches its signature, so the wrong-key check has to come
    // first.
    test::writeFile(bundle.path("Contents/Resources/readme.txt"), "changed\n");
    EXPECT_FALSE(SignedBundleIdentity(pinned).verifyBundle(bundle.root).isValid);

    // The key file stays private: one that others may read is refused.
    ::chmod(home.at("publisher.pem").c_str(), 0644);
    EXPECT_EQ(runTool({"--key", home.at("publisher.pem"), "--team", "QBTEST1234", bundle.root}), 1);
    // Without --key and --team the status is 2, distinct from the 1 for a refused key file.
    EXPECT_EQ(runTool({bundle.root}), 2);
}

TEST(BundleSigningTool, PublisherKeysSetting) {
    const auto key = signing::PrivateKey::generate();
    const std::string hex = key.publicKeyHex();
    // BAD has too short a key and the third entry no team name; both are dropped without spoiling
    // their neighbours.
    const PublisherKeys keys = parsePublisherKeys("WQ3ZX9RM2P:" + hex + ",BAD:12,:" + hex + ",OTHER:" + hex);
    EXPECT_EQ(keys, (PublisherKeys{{"WQ3ZX9RM2P", key.publicKey()}, {"OTHER", key.publicKey()}}));
    EXPECT_TRUE(parsePublisherKeys("").empty());
}

}  // namespace
}  // namespace qb
