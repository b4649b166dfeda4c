// The owners of the browser and secret-store vaults where Debian installs them: each package
// name among the owner prefixes, judged through the code identity of a package database of
// the test's own, with real files at the Linux profile paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/CodeSignatureInspector.h"
#include "engine/PolicyEngine.h"
#include "engine/ProcessInspector.h"
#include "models/VaultCatalog.h"
#include "platform/DpkgProvenance.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"

namespace qb {
namespace {

using test::ChildProcess;
using test::SpawnOptions;

// One fixed evaluation time for each decision in this file, so that no verdict depends on the wall
// clock.
const Date kNow = Date::fromReference(800000000);

// Keeps a small package database and the files it vouches for under a temporary root, with the
// secrets under a separate temporary home. A test installs a program, has its identity read
// through actorAt and hands the record to decide, so the path runs from file digest to package
// name to policy verdict.
class LinuxOwnersTest : public ::testing::Test {
protected:
    // The md5sums files are written here, and an output stream does not create missing folders.
    void SetUp() override { std::filesystem::create_directories(root / "info"); }

    // Installs the test's helper program at root/relative as a file of the package.
    std::string install(const std::string& package, const std::string& relative) {
        // The path stays absolute inside the temporary root, and the database lists it in the same
        // form, so the lookup works without touching the real /usr or /opt.
        const std::string path = root / relative;
        test::writeFile(path, program, 0755);
        // Debian's md5sums lines hold a digest, two spaces and a path without its leading slash,
        // which is why substr(1) is used. Appending lets one package own several files. The digest
        // is fixed at installation, so changing the file later leaves the entry out of date.
        std::ofstream(root / ("info/" + package + ".md5sums"), std::ios::app)
            << test::md5Hex(program) << "  " << path.substr(1) << "\n";
        return path;
    }

    // Builds the record by hand, with no process running. The signature is read from disk during
    // this call, so a test that alters the file must call it again to see the effect.
    ProcessInfoRecord actorAt(const std::string& path) {
        ProcessInfoRecord actor;
        actor.pid = 4242;
        actor.ppid = 4000;
        actor.processName = lastPathComponent(path);
        actor.executablePath = path;
        actor.arguments = {path};
        actor.ancestry = {AncestorProcess{4000, "bash", "/usr/bin/bash"}};
        actor.codeSignature = inspector.inspect(path);
        return actor;
    }

    // Evaluates with no trust rules and Armed mode for the global setting, so an allowed verdict
    // can come only from ownership, and a refusal is expected as held, not stopped.
    std::optional<PolicyDecision> decide(const ProcessInfoRecord& actor, const std::string& path) {
        return engine.evaluateFileAccess(actor, path, "reads", vaults, {}, VaultProtectionMode::armedHold, home.path(),
                                         kNow);
    }

    // Must stay above the inspector: members are initialised in declaration order, and the
    // inspector's options are built from this folder.
    test::TempDir root;
    test::TempHome home;
    // The bytes of the real test helper, so an installed file is not just something to hash: the
    // live test also runs it under the name chromium.
    const std::string program = test::readFile(test::testChildPath());
    CodeSignatureInspector inspector{
        std::make_shared<DpkgProvenance>(DpkgProvenance::Options{root / "info", std::chrono::milliseconds(0)})};
    PolicyEngine engine;
    std::vector<ProtectedVault> vaults = VaultCatalog::defaultVaults();
};

// Judges three files for each package: the installed one, an identical copy elsewhere, and the
// installed one after a change. Only the first may open the vault, which shows that neither the
// name, the content nor the path is enough alone.
TEST_F(LinuxOwnersTest, EachPackagePrefixOwnsItsVaultOnlyWhileThePackagedFileIsUnchanged) {
    struct Case {
        const char* package;
        const char* installed;
        const char* secret;  // under the home
        const char* vault;
        bool impersonates;  // a browser or password manager named after its vault
    };
    // The last column decides which refusal is expected. firefox-esr against Firefox counts as
    // impersonation, while chromium against Google Chrome does not, and neither does proton-pass
    // against Proton Pass, where a hyphen stands in place of the space.
    const Case cases[] = {
        {"firefox-esr", "usr/lib/firefox-esr/firefox-esr", ".mozilla/firefox/ab12.default-esr/key4.db", "Firefox", true},
        {"firefox", "usr/lib/firefox/firefox", ".config/mozilla/firefox/cd34.default/logins.json", "Firefox", true},
        {"chromium", "usr/lib/chromium/chromium", ".config/chromium/Default/Cookies", "Google Chrome", false},
        {"chromium-common", "usr/lib/chromium/chrome_crashpad_handler", ".config/chromium/Local State",
         "Google Chrome", false},
        {"google-chrome-stable", "opt/google/chrome/chrome", ".config/google-chrome/Default/Login Data",
         "Google Chrome", false},
        {"1password", "opt/1Password/1password", ".config/1Password/1password.sqlite", "1Password", true},
        {"proton-pass", "usr/lib/proton-pass/proton-pass", ".config/Proton Pass/Local Storage/leveldb/000003.log",
         "Proton Pass", false},
        {"gnome-keyring", "usr/bin/gnome-keyring-daemon", ".local/share/keyrings/login.keyring", "GNOME Keyring & KWallet",
         false},
        {"libkf5wallet-bin", "usr/bin/kwalletd5", ".local/share/kwalletd/kdewallet.kwl", "GNOME Keyring & KWallet", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const std::string secret = home.writeFile(c.secret);
        const std::string packaged = install(c.package, c.installed);
        const std::string name = lastPathComponent(packaged);
        // Keeps the file name, so the copy has the same process name as the packaged program and
        // differs from it only in its location.
        const std::string copy = home.at(std::string("Downloads/") + c.package + "/" + name);
        test::writeFile(copy, program, 0755);

        // This has to come before the packaged file is overwritten below, since the allowed
        // verdict depends on its digest still matching.
        auto d = decide(actorAt(packaged), secret);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->vault->name, c.vault);
        EXPECT_EQ(d->verdict, AccessVerdict::allowed);
        EXPECT_EQ(d->threatKind, ThreatKind::ownerAccess);
        EXPECT_EQ(d->reason, std::string("Verified signed owner (") + c.package + ") for " + c.vault + ".");

        // A byte-identical copy outside the package, then the packaged file changed in place:
        // neither has the package's identity.
        auto expectUnverified = [&](const std::string& path) {
            SCOPED_TRACE(path);
            // actorAt inspects the file again on each call, so the second use sees the changed
            // bytes and not the identity found earlier.
            const auto held = decide(actorAt(path), secret);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->verdict, AccessVerdict::held);
            if (c.impersonates) {
                EXPECT_EQ(held->threatKind, ThreatKind::hijackedOrTamperedApp);
                EXPECT_EQ(held->reason, "Unverified binary '" + name + "' at " + path + " is impersonating " + c.vault + ".");
            } else {
                EXPECT_EQ(held->threatKind, ThreatKind::unauthorizedVaultAccess);
                EXPECT_EQ(held->reason, "bash \u203A " + name + " is not an authorized owner of " + c.vault + ".");
            }
        };
        expectUnverified(copy);
        std::string changed = program;
        // XOR with a non-zero value always alters the byte, for example 0x00 becomes 0x5A. The
        // length stays the same, so the file's size cannot give the change away.
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5A);
        // Written directly and not through install(), which would add a matching digest for the
        // new content.
        test::writeFile(packaged, changed, 0755);
        expectUnverified(packaged);
    }
}

// These files are properly listed with matching digests, so the refusal rests on the package name
// not being an owner of the vault, not on a failed verification.
TEST_F(LinuxOwnersTest, OtherPackagesAreNoOwners) {
    const std::string cookies = home.writeFile(".config/chromium/Default/Cookies");
    for (const char* package : {"sqlite3", "python3.11-minimal", "curl"}) {
        const auto d = decide(actorAt(install(package, std::string("usr/bin/") + package)), cookies);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->verdict, AccessVerdict::held) << package;
        EXPECT_EQ(d->threatKind, ThreatKind::unauthorizedVaultAccess) << package;
    }
}

// Real processes through the process inspector: the machine's own cat, and the packaged owner
// with and without a preloaded library.
class LiveLinuxOwnersTest : public LinuxOwnersTest {
protected:
    // Points the registry at a home folder that does not exist, so agent sockets in the real
    // user's home do not enter the test through it.
    static SSHAgentSocketRegistry::Environment noAgents() {
        SSHAgentSocketRegistry::Environment env;
        env.uid = ::geteuid();
        env.homeDirectory = "/nonexistent-home";
        return env;
    }
    // Declared before the process inspector because that one is constructed from it.
    SSHAgentSocketRegistry agents{ProcessTable::system(), [] { return noAgents(); }};
    // Uses the base fixture's signature inspector, so live processes are judged against the test's
    // package database and not the machine's.
    ProcessInspector processes{inspector, ProcessTable::system(), agents};
};

// Takes records from running processes instead of building them by hand. The owner runs twice from
// the same unchanged file, and only the environment differs between the two runs.
TEST_F(LiveLinuxOwnersTest, CatIsHeldOnChromiumCookiesAndTheOwnerOnlyWithoutInjection) {
    const std::string cookies = home.writeFile(".config/chromium/Default/Cookies");

    // cat reads the cookies, then waits on its standard input.
    int input[2];
    // Close-on-exec keeps cat from inheriting the write end. If cat held it too, closing input[1]
    // here would not end its standard input.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // Spawning does not wait for this child; the loop below watches for it instead.
    SpawnOptions waiting = SpawnOptions::notWaiting();
    waiting.standardInput = input[0];
    auto cat = ChildProcess::spawn("/usr/bin/cat", {"cat", cookies, "-"}, waiting);
    ::close(input[0]);
    // Until exec has happened the pid still shows another executable, and inspecting it then would
    // describe the wrong program. The deadline keeps a failed start from hanging the test; the
    // name check below then reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ProcessInspector::executablePath(cat.pid()) != "/usr/bin/cat" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The machine's cat is not in the test's package database, so this inspector uses the shared
    // signature inspector.
    ProcessInspector real{CodeSignatureInspector::shared(), ProcessTable::system(), agents};
    // cat must still be blocked on its input while it is inspected. The write end is closed
    // straight afterwards, before any assertion can leave the test, so that cat sees end of file
    // and exits.
    const auto catRecord = real.inspectProcess(cat.pid());
    ::close(input[1]);
    ASSERT_TRUE(catRecord);
    EXPECT_EQ(catRecord->processName, "cat");
    auto d = decide(*catRecord, cookies);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->vault->id, "browser.chrome");
    EXPECT_EQ(d->verdict, AccessVerdict::held);
    EXPECT_EQ(d->threatKind, ThreatKind::unauthorizedVaultAccess);

    const std::string chromium = install("chromium", "usr/lib/chromium/chromium");
    auto owner = ChildProcess::spawn(chromium, {chromium, "open:" + cookies + ":1"});
    const auto ownerRecord = processes.inspectProcess(owner.pid());
    ASSERT_TRUE(ownerRecord);
    // Establishes the baseline: without a preloaded library nothing is flagged, so the flag seen
    // on the second run comes from its environment.
    EXPECT_TRUE(ownerRecord->suspiciousFlags.empty());
    d = decide(*ownerRecord, cookies);
    EXPECT_EQ(d->verdict, AccessVerdict::allowed);
    EXPECT_EQ(d->reason, "Verified signed owner (chromium) for Google Chrome.");

    // libm is an ordinary system library, so the helper still starts and runs normally with it
    // preloaded.
    auto injected = ChildProcess::spawn(chromium, {chromium, "open:" + cookies + ":1"},
                                        SpawnOptions::withEnvironment({"LD_PRELOAD=libm.so.6"}));
    const auto injectedRecord = processes.inspectProcess(injected.pid());
    ASSERT_TRUE(injectedRecord);
    EXPECT_EQ(injectedRecord->suspiciousFlags, std::vector<std::string>{"LD_PRELOAD"});
    // The identity is unchanged and still that of the owner, so the held verdict below shows that
    // injection is judged ahead of ownership.
    EXPECT_EQ(injectedRecord->codeSignature, ownerRecord->codeSignature);
    d = decide(*injectedRecord, cookies);
    EXPECT_EQ(d->verdict, AccessVerdict::held);
    EXPECT_EQ(d->threatKind, ThreatKind::codeInjectionOrFlagAbuse);
    EXPECT_EQ(d->reason, "chromium carries dangerous runtime injection/debug flags (LD_PRELOAD).");
}

}  // namespace
}  // namespace qb
