/*
 * Checks that a bundle counts as valid only while its files, its listing and its signature agree
 * and the signature comes from the key pinned for its team. The fixture builds an unsigned bundle
 * and an identity that pins one key; a test signs the bundle, changes something and asks the
 * identity again. The facts keep signed and valid apart, so a tampered bundle is still signed but
 * carries a failure text. The last tests check the path rule and the listing parser alone, without
 * a bundle on disk.
 */
#include "platform/SignedBundleIdentity.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/CodeResources.h"
#include "platform/FileHandle.h"
#include "support/SignedTestBundle.h"
#include "support/TestFiles.h"

namespace qb {
namespace {

using test::SignedTestBundle;
using test::TestSigningKey;

class SignedBundleIdentityTest : public ::testing::Test {
protected:
    test::TempDir dir;
    TestSigningKey key;
    // The order of the members matters: the bundle is created inside dir, and the identity takes
    // the public half of key, so both must exist before.
    SignedTestBundle bundle = SignedTestBundle::create(dir.path());
    SignedBundleIdentity identity{PublisherKeys{{SignedTestBundle::kTeam, key.publicKey()}}};
};

TEST_F(SignedBundleIdentityTest, SignedBundleVerifiesByFolderAndByMainExecutable) {
    bundle.sign(key);
    const auto facts = identity.identifyPath(bundle.root);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->isSigned);
    EXPECT_TRUE(facts->isValid) << facts->failure;
    EXPECT_FALSE(facts->isPlatform);
    EXPECT_EQ(facts->identifier, SignedTestBundle::kIdentifier);
    EXPECT_EQ(facts->teamIdentifier, SignedTestBundle::kTeam);
    EXPECT_EQ(facts->authority, SignedTestBundle::kAuthority);
    EXPECT_EQ(facts->executablePath, bundle.executable);
    EXPECT_TRUE(facts->executableStamp);

    // The main executable stands for its whole bundle, so its path leads to the same check.
    const auto byExecutable = identity.identifyPath(bundle.executable);
    ASSERT_TRUE(byExecutable);
    EXPECT_TRUE(byExecutable->isValid) << byExecutable->failure;

    // Another file of the bundle is not the bundle's code.
    EXPECT_FALSE(identity.identifyPath(bundle.path("Contents/Resources/readme.txt")));
}

// An unsigned bundle still yields facts, with both flags false and no identifier. Having facts
// alone proves nothing about a signature.
TEST_F(SignedBundleIdentityTest, UnsignedBundleIsNeitherSignedNorValid) {
    const auto facts = identity.identifyPath(bundle.root);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->isSigned);
    EXPECT_FALSE(facts->isValid);
    EXPECT_FALSE(facts->identifier);
}

TEST_F(SignedBundleIdentityTest, ListingIsNeverReadThroughALinkOrFromAFIFO) {
    bundle.sign(key);
    const std::string listing = bundle.path("Contents/_CodeSignature/CodeResources.json");
    // The listing's content stays good and signed; only the way to it changes, so the refusal must
    // come from the link itself.
    std::filesystem::rename(listing, dir / "listing.json");
    std::filesystem::create_symlink(dir / "listing.json", listing);
    EXPECT_FALSE(identity.identifyPath(bundle.root)->isSigned);

    std::filesystem::remove(listing);
    // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo(listing.c_str(), 0644), 0);
    EXPECT_FALSE(identity.identifyPath(bundle.root)->isSigned);  // returns at once
}

struct TamperCase {
    const char* name;
    const char* reason;  // part of the failure text, so a case cannot pass for another reason
    // Receives the bundle and the pinned key. Cases named "signed" sign again after their change,
    // so the signature is good and the content itself must be refused.
    std::function<void(const SignedTestBundle&, const TestSigningKey&)> tamper;
};

TEST_F(SignedBundleIdentityTest, TamperedBundleIsSignedButNotValid) {
    // Never given to the identity, so what it signs can't verify under the team's pinned key.
    const TestSigningKey otherKey;
    const std::vector<TamperCase> cases = {
        {"changed file", "changed Contents/Resources/readme.txt", [](auto& b, auto&) { test::writeFile(b.path("Contents/Resources/readme.txt"), "HELLO\n"); }},
        {"changed executable, same size and time", "changed Contents/MacOS/Tool",
         [](auto& b, auto&) {
             // With the size unchanged and the old time put back, only reading the content reveals
             // the change.
             const auto mtime = test::modificationTime(b.executable);
             test::writeFile(b.executable, "#!/bin/sh\necho TOOL\n", 0755);
             test::setModificationTime(b.executable, mtime);
         }},
        {"extra file", "extra Contents/Resources/extra.txt", [](auto& b, auto&) { test::writeFile(b.path("Contents/Resources/extra.txt"), "x"); }},
        {"extra file outside Contents", "extra payload", [](auto& b, auto&) { test::writeFile(b.path("payload"), "x"); }},
        {"missing file", "missing Contents/Resources/readme.txt", [](auto& b, auto&) { std::filesystem::remove(b.path("Contents/Resources/readme.txt")); }},
        {"changed mode", "changed mode", [](auto& b, auto&) { ::chmod(b.executable.c_str(), 04755); }},
        {"changed link target", "changed link",
         [](auto& b, auto&) {
             std::filesystem::remove(b.path("Contents/Resources/tool"));
             // The new target lies within the bundle, so this link is refused for differing from
             // the listing, not for escaping.
             std::filesystem::create_symlink("readme.txt", b.path("Contents/Resources/tool"));
         }},
        {"file replaced by a link to the same content", "changed kind",
         [](auto& b, auto&) {
             std::filesystem::rename(b.path("Contents/Info.plist"), b.root + "/../Info-copy.plist");
             // Reading through the link gives the same bytes, so comparing content alone would
             // miss this; the kind of the entry must be compared too.
             std::filesystem::create_symlink(b.root + "/../Info-copy.plist", b.path("Contents/Info.plist"));
         }},
        {"FIFO in the tree", "extra Contents/Resources/pipe", [](auto& b, auto&) { ::mkfifo(b.path("Contents/Resources/pipe").c_str(), 0644); }},
        {"absolute link, signed", "leaves the bundle",
         [](auto& b, auto& k) {
             std::filesystem::create_symlink("/etc/hostname", b.path("Contents/Resources/abs"));
             b.sign(k);
         }},
        {"link escaping the bundle, signed", "leaves the bundle",
         [](auto& b, auto& k) {
             // From Contents/Resources the three steps up pass Contents and the bundle's root and
             // end in the folder above it.
             std::filesystem::create_symlink("../../../outside", b.path("Contents/Resources/up"));
             b.sign(k);
         }},
        {"link escaping through an inner link, signed", "leaves the bundle: Contents/Resources/esc",
         [](auto& b, auto& k) {
             // "here" leads back to Resources. Shortening the text would let "here/.." cancel out
             // and leave ../../x, which is inside the bundle; following the links takes three
             // steps up from Resources and ends outside.
             std::filesystem::create_symlink(".", b.path("Contents/Resources/here"));
             std::filesystem::create_symlink("here/../../../x", b.path("Contents/Resources/esc"));
             b.sign(k);
         }},
        {"no main executable declared, signed", "no main executable",
         [](auto& b, auto& k) {
             // The declared name leads out of the MacOS folder to a file that exists and is
             // listed. It still doesn't count as a main executable.
             test::writeFile(b.path("Contents/Info.plist"), test::infoPlistDeclaring("../Resources/readme.txt"));
             b.sign(k);
         }},
        {"signed with another key", "signature does not verify", [&otherKey](auto& b, auto&) { b.sign(otherKey); }},
        {"team without a pinned key", "no key pinned", [](auto& b, auto& k) { b.sign(k, "OTHERTEAM1"); }},
        {"corrupted signature", "signature does not verify",
         [](auto& b, auto&) {
             const auto path = b.path("Contents/_CodeSignature/CodeSignature");
             std::string sig = test::readFile(path);
             // Flips one bit and keeps the length, so only the verification itself can notice.
             sig[10] = static_cast<char>(sig[10] ^ 0x01);
             test::writeFile(path, sig);
         }},
        {"truncated signature", "signature does not verify",
         [](auto& b, auto&) {
             const auto path = b.path("Contents/_CodeSignature/CodeSignature");
             test::writeFile(path, test::readFile(path).substr(0, 63));
         }},
        {"modified listing", "signature does not verify",
         [](auto& b, auto&) {
             // Covers the extra file, but the signature is of the old listing.
             test::writeFile(b.path("Contents/Resources/extra.txt"), "x");
             test::writeFile(b.path("Contents/_CodeSignature/CodeResources.json"), b.listing().dump(2));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir caseDir;
        const auto b = SignedTestBundle::create(caseDir.path());
        b.sign(key);
        // Each case gets its own bundle and must be valid first, so that the failure afterwards
        // comes from the tampering.
        ASSERT_TRUE(identity.identifyPath(b.root)->isValid);
        c.tamper(b, key);
        const auto facts = identity.identifyPath(b.root);
        ASSERT_TRUE(facts);
        EXPECT_TRUE(facts->isSigned);
        EXPECT_FALSE(facts->isValid);
        EXPECT_NE(facts->failure.find(c.reason), std::string::npos) << facts->failure;
    }
}

TEST_F(SignedBundleIdentityTest, RunningExecutableMustHaveTheSignedContent) {
    bundle.sign(key);
    // Stands in for a running program, which keeps its file open while an update replaces it on
    // disk.
    const FileHandle original = FileHandle::openRegular(bundle.executable, LinkPolicy::refuse);
    ASSERT_TRUE(original);
    // An update puts new signed content in place; the open descriptor still holds the old file.
    const std::string staged = dir / "staged";
    test::writeFile(staged, "#!/bin/sh\necho tool 2\n", 0755);
    // The rename gives the path a new file and leaves the old one to its open descriptor. Writing
    // in place would have changed what the descriptor reads as well.
    std::filesystem::rename(staged, bundle.executable);
    // Signs again so that the listing covers the new content; the bundle on disk is valid from
    // here on.
    bundle.sign(key);
    const FileHandle updated = FileHandle::openRegular(bundle.executable, LinkPolicy::refuse);

    const auto runningNew = identity.identifyExecutable(bundle.executable, updated.fd());
    ASSERT_TRUE(runningNew);
    EXPECT_TRUE(runningNew->isValid) << runningNew->failure;

    const auto runningOld = identity.identifyExecutable(bundle.executable, original.fd());
    ASSERT_TRUE(runningOld);
    // The path and the bundle are the same as for the new file. Only the content behind the
    // descriptor differs, and that must decide.
    EXPECT_FALSE(runningOld->isValid);
}

TEST(SignedBundlePaths, BundleForExecutable) {
    EXPECT_EQ(SignedBundleIdentity::bundleForExecutable("/opt/Tool.app/Contents/MacOS/Tool"), "/opt/Tool.app");
    EXPECT_FALSE(SignedBundleIdentity::bundleForExecutable("/opt/Tool.app/Contents/MacOS/sub/Tool"));
    EXPECT_FALSE(SignedBundleIdentity::bundleForExecutable("/opt/Tool/Contents/MacOS/Tool"));
    EXPECT_FALSE(SignedBundleIdentity::bundleForExecutable("/opt/.app/Contents/MacOS/Tool"));
    EXPECT_FALSE(SignedBundleIdentity::bundleForExecutable("/usr/bin/ssh"));
}

TEST(CodeResourcesParse, RefusesMalformedListings) {
    const std::string sha(64, 'a');
    // Puts file entries into an otherwise complete listing, so that a refusal comes from the
    // entry.
    auto with = [&](const std::string& files) {
        return R"({"identifier":"a","teamIdentifier":"T","authority":"A","files":{)" + files + "}}";
    };
    const std::string good = R"("Contents/x":{"type":"file","mode":"0644","sha256":")" + sha + R"("})";
    ASSERT_TRUE(CodeResources::parse(with(good)));
    // The mode text is read as octal.
    EXPECT_EQ(CodeResources::parse(with(good))->files.at("Contents/x").mode, 0644u);

    // First the frame: no authority, an empty identifier, files as an array, no JSON at all. Then
    // the paths: absolute, with "..", with an empty part, inside the signature's own folder. Last
    // the entries: a mode with digits that aren't octal, a hash in capitals, no hash, an unknown
    // type, a link without a target.
    const std::vector<std::string> bad = {
        R"({"identifier":"a","teamIdentifier":"T","files":{}})",
        R"({"identifier":"","teamIdentifier":"T","authority":"A","files":{}})",
        R"({"identifier":"a","teamIdentifier":"T","authority":"A","files":[]})",
        "not json",
        with(R"("/etc/x":{"type":"file","mode":"0644","sha256":")" + sha + R"("})"),
        with(R"("Contents/../x":{"type":"file","mode":"0644","sha256":")" + sha + R"("})"),
        with(R"("Contents//x":{"type":"file","mode":"0644","sha256":")" + sha + R"("})"),
        with(R"("Contents/_CodeSignature/x":{"type":"file","mode":"0644","sha256":")" + sha + R"("})"),
        with(R"("Contents/x":{"type":"file","mode":"0999","sha256":")" + sha + R"("})"),
        with(R"("Contents/x":{"type":"file","mode":"0644","sha256":")" + std::string(64, 'A') + R"("})"),
        with(R"("Contents/x":{"type":"file","mode":"0644"})"),
        with(R"("Contents/x":{"type":"folder"})"),
        with(R"("Contents/x":{"type":"link"})"),
    };
    for (const auto& text : bad) EXPECT_FALSE(CodeResources::parse(text)) << text;
}

TEST(CodeResourcesParse, HugeNestingIsRefusedWithinLittleMemory) {
    // In a child with a 256 MB address space: building 8 MB of nested arrays would need gigabytes.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Built before the limit is set, so that the limit bears on the parser. The limit holds
        // for the child alone and leaves the other tests their memory.
        const std::string deep(CodeResources::kMaxBytes, '[');
        const struct rlimit limit = {256u << 20, 256u << 20};
        ::setrlimit(RLIMIT_AS, &limit);
        ::_exit(CodeResources::parse(deep) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A parser that ran out of stack or let a failed allocation escape would end the child by a
    // signal, which fails here. Exit code 0 means the text was refused in good order.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qb
