/*
 * Checks how CodeSignatureInspector judges files and running processes, and when it may answer
 * from its cache. The tests draw on three sources: the machine's installed packages, a one-package
 * dpkg database in a temporary folder, and bundles signed with a test key. inspect takes a path,
 * inspectAuditToken a process named by pid and start time, and both fall back on a CodeIdentity
 * backend. CountingIdentity sits between inspector and backend, so a cache hit shows as a count
 * that did not move. The last tests cover finding a bundle's main executable and hashing.
 */
#include "engine/CodeSignatureInspector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/DpkgProvenance.h"
#include "platform/FileHandle.h"
#include "platform/ProcessExecutable.h"
#include "platform/SignedBundleIdentity.h"
#include "support/SignedTestBundle.h"
#include "support/TestFiles.h"

namespace qb {
namespace {

using test::SignedTestBundle;

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Counts how often the inspector really asks the backends.
class CountingIdentity final : public CodeIdentity {
public:
    explicit CountingIdentity(std::shared_ptr<CodeIdentity> inner) : inner_(std::move(inner)) {}
    std::optional<CodeIdentityFacts> identifyPath(const std::string& path) override {
        // Counted before the call is passed on, so a lookup that finds nothing counts as well.
        ++pathChecks;
        return inner_->identifyPath(path);
    }
    std::optional<CodeIdentityFacts> identifyExecutable(const std::string& path, int fd) override {
        ++executableChecks;
        return inner_->identifyExecutable(path, fd);
    }
    std::atomic<int> pathChecks{0};
    std::atomic<int> executableChecks{0};

private:
    std::shared_ptr<CodeIdentity> inner_;
};

// A pid alone can be reused, so the token also carries the start time from the process's stat file
// in /proc. It is 0 when that file cannot be read or parsed, as happens once the process is gone.
AuditToken tokenFor(pid_t pid) {
    AuditToken token;
    token.pid = pid;
    const auto stat = readRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096, LinkPolicy::follow);
    token.startTime = stat ? startTimeFromStat(*stat).value_or(0) : 0;
    return token;
}

// Returns the first of the three that is installed, or an empty string, which the callers turn
// into a failure before using the path.
std::string firstPackagedTool() {
    for (const char* path : {"/usr/bin/ssh", "/usr/bin/git", "/usr/bin/cmake"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return {};
}

// --- the machine's packages -------------------------------------------------------------

TEST(CodeSignatureInspectorSystem, PackagedBinaryIsValidPlatformCode) {
    const std::string tool = firstPackagedTool();
    ASSERT_FALSE(tool.empty()) << "no packaged tool to check";
    CodeSignatureInspector inspector;
    const auto summary = inspector.inspect(tool, true);
    EXPECT_TRUE(summary.isSigned);
    EXPECT_TRUE(summary.isValid);
    EXPECT_TRUE(summary.isApplePlatformBinary);
    EXPECT_FALSE(summary.isAdHoc);
    EXPECT_TRUE(summary.bundleID && !summary.bundleID->empty());
    EXPECT_FALSE(summary.teamID);
    EXPECT_EQ(summary.signingAuthority, "Debian");
    EXPECT_EQ(summary.sha256, CodeSignatureInspector::sha256Hex(tool));
    // The line above compares the inspector with itself; this one uses the digest from the test
    // support code.
    EXPECT_EQ(summary.sha256, test::testSha256(test::readFile(tool)));
}

TEST(CodeSignatureInspectorSystem, CopiesElsewhereAreNotPlatformCode) {
    const std::string tool = firstPackagedTool();
    ASSERT_FALSE(tool.empty());
    test::TempDir dir;
    const std::string copy = dir / "tool";
    std::filesystem::copy_file(tool, copy);
    const std::string modified = dir / "modified";
    // One added byte changes the content here; the other copy is identical to the packaged file,
    // so it is refused for its place and not its bytes.
    test::writeFile(modified, test::readFile(tool) + "x", 0755);

    CodeSignatureInspector inspector;
    for (const auto& path : {copy, modified}) {
        SCOPED_TRACE(path);
        const auto summary = inspector.inspect(path, true);
        // The four flags are false and three optional fields empty, but the digest is there:
        // asking for a hash works for unsigned files too.
        EXPECT_EQ(summary, (CodeSignatureSummary{false, false, false, false, {}, {}, {}, CodeSignatureInspector::sha256Hex(path)}));
    }
}

TEST(CodeSignatureInspectorSystem, RunningPackagedProcessIsValidAndFreshTokensOnly) {
    CodeSignatureInspector inspector;
    test::Child child({"/usr/bin/sleep", "30"});
    // Until exec has happened the child still runs the test program, and the inspector would judge
    // that instead.
    ASSERT_TRUE(child.waitForExec("/usr/bin/sleep"));
    const AuditToken token = tokenFor(child.pid());

    const auto summary = inspector.inspectAuditToken(token);
    EXPECT_TRUE(summary.isValid);
    EXPECT_TRUE(summary.isApplePlatformBinary);
    EXPECT_EQ(summary.bundleID, "coreutils");
    EXPECT_FALSE(summary.sha256);

    AuditToken recycled = token;
    // Same pid with another start time, as if the number had passed to a new process.
    recycled.startTime += 1;
    EXPECT_EQ(inspector.inspectAuditToken(recycled), CodeSignatureSummary{});

    child.stop();
    EXPECT_EQ(inspector.inspectAuditToken(token), CodeSignatureSummary{});
    EXPECT_EQ(inspector.inspectAuditToken(AuditToken{}), CodeSignatureSummary{});
}

TEST(CodeSignatureInspectorSystem, RunningCopyIsNotPlatformCode) {
    test::TempDir dir;
    const std::string copy = dir / "sleep";
    std::filesystem::copy_file("/usr/bin/sleep", copy);
    CodeSignatureInspector inspector;
    test::Child child({copy, "30"});
    ASSERT_TRUE(child.waitForExec(copy));
    EXPECT_EQ(inspector.inspectAuditToken(tokenFor(child.pid())), CodeSignatureSummary{});
}

TEST(CodeSignatureInspectorSystem, PrewarmChecksExistingToolsWithoutHashing) {
    auto counting = std::make_shared<CountingIdentity>(makeLinuxCodeIdentity({}));
    CodeSignatureInspector inspector(counting);
    // Has to stay in step with the paths prewarmCommonBinaries checks. A tool that exists on the
    // machine and stands in one list only breaks the counts below.
    const std::vector<std::string> listed = {
        "/bin/zsh",      "/bin/bash",         "/bin/sh",           "/bin/cat",       "/bin/cp",        "/bin/dd",
        "/bin/ln",       "/usr/bin/head",     "/usr/bin/tail",     "/usr/bin/base64", "/usr/bin/curl", "/usr/bin/tar",
        "/usr/bin/zip",  "/usr/bin/python3",  "/usr/bin/sqlite3",  "/usr/bin/openssl", "/usr/bin/grep", "/usr/bin/awk",
        "/usr/bin/sed",  "/usr/bin/security", "/usr/bin/osascript", "/usr/bin/ssh",   "/usr/bin/scp",   "/usr/bin/sftp",
        "/usr/bin/git",  "/usr/bin/pbpaste"};
    int existing = 0;
    for (const auto& path : listed) existing += std::filesystem::exists(path) ? 1 : 0;

    inspector.prewarmCommonBinaries();
    EXPECT_EQ(counting->pathChecks, existing);
    EXPECT_EQ(inspector.cachedPathCount(), static_cast<std::size_t>(existing));
    const auto cat = inspector.inspect("/bin/cat");
    EXPECT_TRUE(cat.isApplePlatformBinary);
    EXPECT_FALSE(cat.sha256);
    EXPECT_EQ(counting->pathChecks, existing);
}

// --- a package database of our own ------------------------------------------------------

class InspectorCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "info");
        // A real executable, so it can also run.
        original = test::readFile("/usr/bin/sleep");
        test::writeFile(tool, original, 0755);
        std::filesystem::create_symlink("tool", dir / "link");
        // A dpkg md5sums line holds the digest, two spaces and the path without its leading slash,
        // hence substr(1).
        test::writeFile(dir / "info/tool-pkg.md5sums", test::md5Hex(original) + "  " + tool.substr(1) + "\n");
    }

    test::TempDir dir;
    // Members are built in the order they are declared: the paths and the backend need dir, and
    // inspector needs counting, so the order must stay.
    const std::string tool = dir / "tool";
    std::string original;
    std::shared_ptr<CountingIdentity> counting = std::make_shared<CountingIdentity>(std::make_shared<DpkgProvenance>(
        DpkgProvenance::Options{dir / "info", std::chrono::milliseconds(0)}));
    CodeSignatureInspector inspector{counting};
};

TEST_F(InspectorCacheTest, UnchangedFileIsAnsweredFromTheCache) {
    const auto first = inspector.inspect(tool);
    EXPECT_TRUE(first.isValid);
    EXPECT_EQ(first.bundleID, "tool-pkg");
    EXPECT_EQ(inspector.inspect(tool), first);
    EXPECT_EQ(counting->pathChecks, 1);
}

TEST_F(InspectorCacheTest, ChangedFileIsInspectedAgain) {
    struct Case {
        const char* name;
        std::function<void(const std::string& tool, const std::string& dir)> change;
        // Every case must cause a new check; this says whether the bytes still match the recorded
        // MD5 afterwards. A new time or mode leaves the bytes alone, so the file stays valid.
        bool validAfter;
    };
    const Case cases[] = {
        {"touched",
         [](auto& t, auto&) {
             struct timespec later = test::modificationTime(t);
             later.tv_sec += 10;
             test::setModificationTime(t, later);
         },
         true},
        {"rewritten, same size, old time put back",
         [](auto& t, auto&) {
             // The size and modification time end as they were. What still moves is the change
             // time, which the kernel sets and a program cannot put back.
             const auto mtime = test::modificationTime(t);
             std::string bytes = test::readFile(t);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
             test::writeFile(t, bytes, 0755);
             test::setModificationTime(t, mtime);
         },
         false},
        {"replaced by another file, old time put back",
         [](auto& t, auto& d) {
             const auto mtime = test::modificationTime(t);
             test::writeFile(d + "/staged", "#!/bin/sh\n", 0755);
             // The staged file takes the old time before the rename, so the path ends up with a
             // different inode and size under a familiar modification time.
             test::setModificationTime(d + "/staged", mtime);
             std::filesystem::rename(d + "/staged", t);
         },
         false},
        {"mode changed", [](auto& t, auto&) { ::chmod(t.c_str(), 0700); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case. The inspection that follows caches a valid verdict for this
        // content, so the count taken after it starts from a warm cache.
        test::writeFile(tool, original, 0755);
        ASSERT_TRUE(inspector.inspect(tool).isValid);
        const int before = counting->pathChecks;
        c.change(tool, dir.path());
        EXPECT_EQ(inspector.inspect(tool).isValid, c.validAfter);
        EXPECT_EQ(counting->pathChecks, before + 1);
    }
}

TEST_F(InspectorCacheTest, LinkIsInspectedAgainWhenItsTargetChanges) {
    const std::string link = dir / "link";
    ASSERT_TRUE(inspector.inspect(link).isValid);
    EXPECT_TRUE(inspector.inspect(link).isValid);
    EXPECT_EQ(counting->pathChecks, 1);

    std::string bytes = original;
    bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
    test::writeFile(tool, bytes, 0755);
    // The link itself has not changed, only the file behind it, so the cache must compare the
    // target's state.
    EXPECT_FALSE(inspector.inspect(link).isValid);
    EXPECT_EQ(counting->pathChecks, 2);
}

TEST_F(InspectorCacheTest, HashRequestBypassesTheCacheAndStoresTheDigest) {
    const auto plain = inspector.inspect(tool);
    EXPECT_FALSE(plain.sha256);
    const auto hashed = inspector.inspect(tool, true);
    EXPECT_EQ(counting->pathChecks, 2);
    EXPECT_EQ(hashed.sha256, test::testSha256(original));
    // The hashed result replaced the stored one, so a plain request now returns the digest as
    // well, without a new check.
    EXPECT_EQ(inspector.inspect(tool), hashed);
    EXPECT_EQ(counting->pathChecks, 2);
}

TEST_F(InspectorCacheTest, EmptyAndMissingPathsAreNeverCached) {
    EXPECT_EQ(inspector.inspect("", true), CodeSignatureSummary{});
    EXPECT_EQ(inspector.inspect(dir / "missing", true), CodeSignatureSummary{});
    EXPECT_EQ(inspector.inspect(dir / "missing"), CodeSignatureSummary{});
    EXPECT_EQ(inspector.cachedPathCount(), 0u);
    // Three requests, two checks: the empty path is turned away before the backend, the missing
    // file is asked for each time.
    EXPECT_EQ(counting->pathChecks, 2);
}

TEST_F(InspectorCacheTest, CacheIsEmptiedWholeWhenAStoreFindsMoreThan512) {
    for (int i = 0; i < 514; ++i) test::writeFile(dir / ("f" + std::to_string(i)), "x");
    // Files without a package record are cached too. The 513th store finds 512 entries, which is
    // not over the limit, and leaves 513; the next store finds 513, empties the cache and leaves
    // just its own entry.
    for (int i = 0; i < 513; ++i) inspector.inspect(dir / ("f" + std::to_string(i)));
    EXPECT_EQ(inspector.cachedPathCount(), 513u);
    inspector.inspect(dir / "f513");
    EXPECT_EQ(inspector.cachedPathCount(), 1u);
}

TEST_F(InspectorCacheTest, RunningProcessIsFoundByItsInodeAndKeepsItsVerdictAcrossAnUpgrade) {
    ASSERT_TRUE(inspector.inspect(tool).isValid);
    test::Child child({tool, "30"});
    ASSERT_TRUE(child.waitForExec(tool));
    const AuditToken token = tokenFor(child.pid());

    // Checked by path before: no hashing for the process.
    const auto running = inspector.inspectAuditToken(token);
    EXPECT_TRUE(running.isValid);
    EXPECT_EQ(running.bundleID, "tool-pkg");
    EXPECT_EQ(counting->executableChecks, 0);

    // An upgrade replaces the file and its record (each by a rename, as dpkg does); the running
    // process keeps its inode, whose change time moved when it was unlinked, and its verdict.
    const std::string upgraded = "#!/bin/sh\necho upgraded\n";
    test::writeFile(dir / "staged", upgraded, 0755);
    std::filesystem::rename(dir / "staged", tool);
    test::writeFile(dir / "staged.md5sums", test::md5Hex(upgraded) + "  " + tool.substr(1) + "\n");
    std::filesystem::rename(dir / "staged.md5sums", dir / "info/tool-pkg.md5sums");
    // At the path there is now another file with another record, so the equal answer can only come
    // from the verdict kept for the running inode.
    EXPECT_EQ(inspector.inspectAuditToken(token), running);
    EXPECT_EQ(counting->executableChecks, 0);
    EXPECT_TRUE(inspector.inspect(tool).isValid);

    // A fresh inspector checks the running inode itself, against what the database now says.
    CountingIdentity fresh(std::make_shared<DpkgProvenance>(DpkgProvenance::Options{dir / "info", std::chrono::milliseconds(0)}));
    // fresh lives on the stack, so the shared pointer gets a deleter that does nothing. fresh is
    // declared first and so outlives other.
    CodeSignatureInspector other(std::shared_ptr<CodeIdentity>(&fresh, [](CodeIdentity*) {}));
    EXPECT_EQ(other.inspectAuditToken(token), CodeSignatureSummary{});
    EXPECT_EQ(fresh.executableChecks, 1);
    other.inspectAuditToken(token);
    // The refusal is remembered as well: asking again adds no check.
    EXPECT_EQ(fresh.executableChecks, 1);
}

TEST_F(InspectorCacheTest, FileRewrittenWithItsOldTimeBeforeItRunsIsNotTrusted) {
    ASSERT_TRUE(inspector.inspect(tool).isValid);
    // The last byte lies in the section headers, which exec does not read.
    const auto mtime = test::modificationTime(tool);
    // Size and modification time stay the same, so an inspector comparing just these would reuse
    // the valid verdict from above for altered code.
    std::string bytes = original;
    bytes.back() = static_cast<char>(bytes.back() ^ 0x40);
    test::writeFile(tool, bytes, 0755);
    test::setModificationTime(tool, mtime);

    test::Child child({tool, "30"});
    ASSERT_TRUE(child.waitForExec(tool));
    EXPECT_EQ(inspector.inspectAuditToken(tokenFor(child.pid())), CodeSignatureSummary{});
    EXPECT_EQ(counting->executableChecks, 1);
}

// --- our signed bundles -----------------------------------------------------------------

class InspectorBundleTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::TestSigningKey key;
    // Each test signs the bundle with key before inspecting it. key is declared before inspector,
    // which is given its public half as the pinned key for this team.
    SignedTestBundle bundle = SignedTestBundle::create(dir.path(), "Tool", test::readFile("/usr/bin/sleep"));
    CodeSignatureInspector inspector{makeLinuxCodeIdentity({{SignedTestBundle::kTeam, key.publicKey()}})};
};

TEST_F(InspectorBundleTest, SignedBundleIsValidAndTamperingDeepInsideIsNoticed) {
    bundle.sign(key);
    const auto summary = inspector.inspect(bundle.root, true);
    EXPECT_TRUE(summary.isSigned);
    EXPECT_TRUE(summary.isValid);
    EXPECT_FALSE(summary.isApplePlatformBinary);
    EXPECT_EQ(summary.bundleID, SignedTestBundle::kIdentifier);
    EXPECT_EQ(summary.teamID, SignedTestBundle::kTeam);
    EXPECT_EQ(summary.signingAuthority, SignedTestBundle::kAuthority);
    EXPECT_EQ(summary.sha256, test::testSha256(test::readFile(bundle.executable)));
    EXPECT_TRUE(inspector.inspect(bundle.root).isValid);
    EXPECT_TRUE(inspector.inspect(bundle.executable).isValid);

    // The bundle folder's own stamp does not change when a file deep inside does.
    test::writeFile(bundle.path("Contents/Resources/readme.txt"), "HELLO\n");
    // Both paths were just cached as valid, so a stale answer would show up in isValid. The
    // signature is still found and names its team, but it no longer matches the contents.
    for (const auto& path : {bundle.root, bundle.executable}) {
        const auto tampered = inspector.inspect(path);
        EXPECT_TRUE(tampered.isSigned);
        EXPECT_FALSE(tampered.isValid);
        EXPECT_EQ(tampered.teamID, SignedTestBundle::kTeam);
    }
}

TEST_F(InspectorBundleTest, WithoutThePinnedKeyNothingVerifies) {
    bundle.sign(key);
    // Built without a backend of our own, so it does not know the test key, although the bundle is
    // signed just as in the test above.
    CodeSignatureInspector production;
    EXPECT_FALSE(production.inspect(bundle.root).isValid);
}

TEST_F(InspectorBundleTest, RunningBundleExecutable) {
    bundle.sign(key);
    test::Child child({bundle.executable, "30"});
    ASSERT_TRUE(child.waitForExec(bundle.executable));
    const AuditToken token = tokenFor(child.pid());
    const auto running = inspector.inspectAuditToken(token);
    EXPECT_TRUE(running.isValid);
    EXPECT_EQ(running.teamID, SignedTestBundle::kTeam);

    // New signed content on disk: a process still running the old inode is not that code.
    test::writeFile(dir / "staged", "#!/bin/sh\necho new\n", 0755);
    // The rename gives the path a new inode and leaves the old one to the running process; Linux
    // refuses to open a running program's file for writing in place.
    std::filesystem::rename(dir / "staged", bundle.executable);
    bundle.sign(key);
    CodeSignatureInspector fresh{makeLinuxCodeIdentity({{SignedTestBundle::kTeam, key.publicKey()}})};
    EXPECT_TRUE(fresh.inspect(bundle.root).isValid);
    EXPECT_EQ(fresh.inspectAuditToken(token), CodeSignatureSummary{});
}

TEST(ResolveMainExecutable, BundlesDeclareItOtherPathsStay) {
    test::TempDir dir;
    const auto bundle = SignedTestBundle::create(dir.path(), "Tool");
    EXPECT_EQ(CodeSignatureInspector::resolveMainExecutable(bundle.root), bundle.executable);
    EXPECT_EQ(CodeSignatureInspector::resolveMainExecutable("/usr/bin/ssh"), "/usr/bin/ssh");
    // A path ending in a slash is returned as given, not resolved.
    EXPECT_EQ(CodeSignatureInspector::resolveMainExecutable(bundle.root + "/"), bundle.root + "/");

    struct Case {
        const char* name;
        std::function<void(const std::string& plist)> arrange;
    };
    // Each change makes the declaration unusable, and the expected answer is then the bundle path
    // itself. The link leads to a good property list and is refused for being a link; opening the
    // FIFO in the ordinary way would hang the test, as nobody writes to it; ../../../bin/sh would
    // lead away from the bundle's folder of executables.
    const Case cases[] = {
        {"no Info.plist", [](auto& p) { std::filesystem::remove(p); }},
        {"Info.plist is a link",
         [](auto& p) {
             std::filesystem::rename(p, p + ".real");
             std::filesystem::create_symlink(p + ".real", p);
         }},
        {"Info.plist is a FIFO", [](auto& p) {
             std::filesystem::remove(p);
             ::mkfifo(p.c_str(), 0644);
         }},
        {"executable with a folder part", [](auto& p) { test::writeFile(p, test::infoPlistDeclaring("../../../bin/sh")); }},
        {"not a property list", [](auto& p) { test::writeFile(p, "garbage"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir caseDir;
        const auto b = SignedTestBundle::create(caseDir.path(), "Tool");
        c.arrange(b.path("Contents/Info.plist"));
        EXPECT_EQ(CodeSignatureInspector::resolveMainExecutable(b.root), b.root);
    }
}

// --- hashing ------------------------------------------------------------------------------

TEST(Sha256Hex, FilesAndWhatIsNotAReadableFile) {
    test::TempDir dir;
    test::writeFile(dir / "empty", "");
    test::writeFile(dir / "abc", "abc");
    ::mkfifo((dir / "fifo").c_str(), 0644);
    EXPECT_EQ(CodeSignatureInspector::sha256Hex(dir / "empty"), kEmptySha256);
    EXPECT_EQ(CodeSignatureInspector::sha256Hex(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string big(200000, 'q');
    test::writeFile(dir / "big", big);
    EXPECT_EQ(CodeSignatureInspector::sha256Hex(dir / "big"), test::testSha256(big));
    EXPECT_FALSE(CodeSignatureInspector::sha256Hex(dir / "missing"));
    EXPECT_FALSE(CodeSignatureInspector::sha256Hex(dir.path()));
    EXPECT_FALSE(CodeSignatureInspector::sha256Hex(dir / "fifo"));  // returns at once, never blocks
}

TEST(Sha256Hex, UnreadableFileGivesNothing) {
    test::TempDir dir;
    const std::string secret = dir / "secret";
    test::writeFile(secret, "secret", 0000);
    if (::geteuid() != 0) {
        EXPECT_FALSE(CodeSignatureInspector::sha256Hex(secret));
        return;
    }
    // Root reads everything: ask from a child that dropped to nobody.
    ::chmod(dir.path().c_str(), 0755);
    // The folder was opened to everyone first, so that the refusal comes from the file's own mode
    // and not from the path to it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 2 means the drop failed, 1 that a digest came back and 0 that there was none; _exit
        // keeps the child from running the parent's cleanup, such as removing dir.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(CodeSignatureInspector::sha256Hex(secret) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qb
