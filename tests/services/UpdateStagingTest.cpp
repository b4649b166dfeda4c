/*
 * Runs the whole download and staging path against a local HTTPS server that serves generated,
 * signed bundles packed as an image. A test first serves an image, then derives a manifest from
 * it, then asks a fresh manager to stage it; that order matters because hash and size come from
 * the image last served. Failures come back as optional errors, and most failing tests also check
 * that no session folder is left behind. The tamper fixture adds images written entry by entry,
 * and the last tests cover pruning of old sessions and the checks on folders and file hashes.
 */
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/SignedBundleIdentity.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateManager.h"
#include "services/AutoUpdateSecurityPolicy.h"
#include "support/LoopbackHttpsServer.h"
#include "support/SignedTestBundle.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"
#include "support/UpdateImage.h"

namespace qb {
namespace {

using Server = test::LoopbackHttpsServer;
namespace fs = std::filesystem;

// Both the one target the server answers with the image and the path that manifests point to. Any
// other target gets a 404.
constexpr const char* kImagePath = "/d/Quellbarrow-2.0.0.dmg";

// Passing an error code makes a root that cannot be opened look empty instead of throwing, so a
// test may ask before any session was created.
std::vector<std::string> sessionFolders(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
        if (entry.path().filename().string().starts_with("session-")) out.push_back(entry.path().string());
    return out;
}

// A server that hands out one image, a manager pinned to it and the key the release is signed with.
class UpdateStaging : public ::testing::Test {
public:
    // The handler reads the reply when a request arrives, so a test can swap it while the server
    // is already running.
    UpdateStaging()
        : server([this](const Server::Request& request) {
              if (request.target != kImagePath) return Server::Reply{.status = 404, .body = "missing"};
              return reply;
          }) {}

    // Maps the expected team to the public half of the key that signs the served bundles. Tests
    // pass another map to make the signature check fail.
    PublisherKeys keys() const { return {{AutoUpdateSecurityPolicy::expectedTeamID, key.publicKey()}}; }

    // Only "localhost" is pinned, and the CA file lets the client accept the server's own
    // certificate. Each call builds a new manager, so no state carries over between attempts
    // except what is on disk.
    std::unique_ptr<AutoUpdateManager> manager(PublisherKeys pinned) {
        return std::make_unique<AutoUpdateManager>(
            server.url("/d/m.json"), std::set<std::string>{"localhost"}, root(),
            UpdateSessionConfiguration{.caFile = server.caFile()}, plain, pinned);
    }
    std::unique_ptr<AutoUpdateManager> manager() { return manager(keys()); }

    std::string root() const { return scratch.at("Updates"); }

    // Serves the release bundle (changed by `edit` after signing) archived as the image.
    void serveBundle(const test::ReleaseBundleSpec& spec = {},
                     const std::function<void(const std::string& bundle)>& edit = {}) {
        const test::TempHome source;
        const std::string bundle = test::makeReleaseBundle(source.path(), spec, key);
        // Editing after signing and before packing leaves a well-formed image whose content no
        // longer fits its signature.
        if (edit) edit(bundle);
        test::writeUpdateImage(source.at("image.dmg"), bundle);
        // The bytes are read into memory here, so serving them does not depend on the temporary
        // folder after this function returns.
        serveImage(test::readFile(source.at("image.dmg")));
    }
    // Sets image and reply together. A test that replaces only the reply makes the server send
    // something other than what manifestForImage describes.
    void serveImage(std::string bytes) {
        image = std::move(bytes);
        reply = Server::Reply{.body = image};
    }

    // Hash and size are taken from the image at the time of the call, so a manifest has to be
    // built again after a new image is served, unless the mismatch is the point of the test.
    UpdateManifest manifestForImage() const {
        UpdateManifest manifest;
        manifest.schemaVersion = 1;
        manifest.version = "2.0.0";
        manifest.buildNumber = 57;
        manifest.downloadURL = server.url(kImagePath);
        manifest.sha256 = test::testSha256(image);
        manifest.sizeBytes = static_cast<int64_t>(image.size());
        return manifest;
    }

    // The installed version 1.4.2 build 3 is older than the 2.0.0 in the manifest, so the version
    // check passes and the later steps are reached. An empty result means the update was staged.
    std::optional<AutoUpdateError> stagingFailure(const UpdateManifest& manifest, PublisherKeys pinned) {
        try {
            manager(std::move(pinned))->downloadAndStageVerifiedUpdate(manifest, "1.4.2", 3);
        } catch (const AutoUpdateError& e) {
            return e;
        }
        return std::nullopt;
    }
    std::optional<AutoUpdateError> stagingFailure(const UpdateManifest& manifest) {
        return stagingFailure(manifest, keys());
    }

    test::TempHome scratch;
    // Needs scratch, so it must stay declared after it: members are initialised in the order of
    // declaration.
    MainBundle plain = MainBundle::forExecutable(scratch.writeFile("build/quellbarrow", "x", 0755));
    signing::PrivateKey key = signing::PrivateKey::generate();
    std::string image;
    Server::Reply reply;
    // Declared last so that the reply its handler reads is built before the server and destroyed
    // after it.
    Server server;
};

TEST_F(UpdateStaging, ValidImageStagesABundleThatVerifies) {
    serveBundle();
    // The root starts out readable by others, to show that staging tightens a folder that already
    // exists. The chmod sets the mode whatever the umask removed at creation.
    ASSERT_TRUE(AtomicFile::createDirectories(root(), 0755));
    ::chmod(root().c_str(), 0755);
    std::vector<AutoUpdateStatus> phases;
    // The callback records the phases in order; both carry the version from the manifest, not the
    // installed one.
    const StagedUpdate staged = manager()->downloadAndStageVerifiedUpdate(
        manifestForImage(), "1.4.2", 3, [&](const AutoUpdateStatus& status) { phases.push_back(status); });

    EXPECT_EQ(phases, (std::vector<AutoUpdateStatus>{AutoUpdateStatus::downloading("2.0.0"),
                                                     AutoUpdateStatus::verifyingSignature("2.0.0")}));
    EXPECT_EQ(staged.stagedAppURL, staged.sessionDir + "/Staged/Quellbarrow.app");
    EXPECT_EQ(fs::path(staged.sessionDir).parent_path().string(), root());
    // Verifies the staged copy again with a separate checker, so the test does not rest on the
    // manager's own verdict.
    const auto facts = SignedBundleIdentity(keys()).verifyBundle(staged.stagedAppURL);
    EXPECT_TRUE(facts.isValid) << facts.failure;
    EXPECT_EQ(facts.identifier, "pro.quellbarrow.macos");

    // The image is gone, the mount folder empty, every folder private; the root was made 0700 again.
    struct stat st {};
    // lstat does not follow links, so a failing call means nothing is left under that name, not
    // even a dangling link.
    EXPECT_NE(::lstat((staged.sessionDir + "/update.dmg").c_str(), &st), 0);
    EXPECT_TRUE(fs::is_empty(staged.sessionDir + "/mnt"));
    for (const std::string& folder : {root(), staged.sessionDir, staged.sessionDir + "/mnt", staged.sessionDir + "/Staged"}) {
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(server.requests().back().target, kImagePath);
}

TEST_F(UpdateStaging, HttpErrorLeavesNoSessionFolder) {
    serveBundle();
    UpdateManifest manifest = manifestForImage();
    // The host is still the pinned one, so the address checks pass and the failure comes from the
    // transfer itself.
    manifest.downloadURL = server.url("/d/elsewhere.dmg");
    EXPECT_EQ(stagingFailure(manifest), AutoUpdateError::networkFailure("HTTP 404 downloading DMG."));
    EXPECT_TRUE(sessionFolders(root()).empty());
}

TEST_F(UpdateStaging, ImagePastItsAnnouncedSizeIsRefusedWhileDownloading) {
    serveBundle();
    UpdateManifest manifest = manifestForImage();
    // Far more than announced, no length, and the connection held open after it.
    reply = Server::Reply{.body = image + std::string(1 << 20, 'x'), .sendContentLength = false, .holdOpen = true};
    // The manifest still describes the original image. As the server keeps the connection open,
    // the client has to stop by itself once more than the announced size has arrived.
    const auto failure = stagingFailure(manifest);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), AutoUpdateError::Case::invalidManifest);
    // How many bytes had arrived depends on how the data was split up, so only the fixed text
    // around that number is compared.
    EXPECT_TRUE(failure->detail().starts_with("Downloaded DMG size (")) << failure->detail();
    EXPECT_TRUE(failure->detail().ends_with(") != manifest sizeBytes (" + std::to_string(image.size()) + " B)."))
        << failure->detail();
    EXPECT_TRUE(server.clientClosedHeldConnection());
    EXPECT_TRUE(sessionFolders(root()).empty());

    // One byte more than announced, with its length: the same refusal, naming the bytes received.
    serveImage(image + "x");
    // The hash is brought up to date for the longer image while sizeBytes keeps the old value, so
    // the size is the only thing that disagrees.
    manifest.sha256 = test::testSha256(image);
    EXPECT_EQ(stagingFailure(manifest),
              AutoUpdateError::invalidManifest("Downloaded DMG size (" + std::to_string(image.size()) +
                                               " B) != manifest sizeBytes (" + std::to_string(image.size() - 1) +
                                               " B)."));
}

TEST_F(UpdateStaging, ImagePastTheCapIsRefusedWhileDownloadingWithoutAnnouncedSize) {
    // 201 MiB of data without a length: more than 209,715,200 bytes.
    reply = Server::Reply{.body = std::string(1 << 20, 'x'), .sendContentLength = false, .holdOpen = true,
                          .bodyRepeat = 201};
    // No image was served through serveImage, so the manifest describes an empty one. With the
    // size cleared below, the general cap is the limit that stops the transfer.
    UpdateManifest manifest = manifestForImage();
    manifest.buildNumber = std::nullopt;
    manifest.sizeBytes = std::nullopt;
    const auto failure = stagingFailure(manifest);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), AutoUpdateError::Case::downloadSizeExceeded);
    EXPECT_GT(failure->size(), AutoUpdateSecurityPolicy::maxDMGBytes);
    // The full body would be 201 * 1,048,576 = 210,763,776 bytes. A smaller count shows that the
    // download stopped soon after the cap and did not read to the end.
    EXPECT_LT(failure->size(), int64_t{201} << 20);
    EXPECT_TRUE(server.clientClosedHeldConnection());
    EXPECT_TRUE(sessionFolders(root()).empty());
}

TEST_F(UpdateStaging, VersionAndAddressChecksComeBeforeAnyTransfer) {
    serveBundle();
    UpdateManifest manifest = manifestForImage();
    // Without a build in the manifest an equal version cannot count as newer, even against an
    // installed build of 0.
    manifest.buildNumber = std::nullopt;
    try {
        manager()->downloadAndStageVerifiedUpdate(manifest, "2.0.0", 0);
        ADD_FAILURE() << "same version staged";
    } catch (const AutoUpdateError& e) {
        EXPECT_EQ(e, AutoUpdateError::downgradeOrSameVersionRejected("2.0.0", "2.0.0"));
    }
    // Now 2.0.0 build 5 beats the installed 2.0.0 build 4. The bundle itself also meets the
    // announced build, so staging completes.
    manifest.buildNumber = 5;
    EXPECT_NO_THROW(manager()->downloadAndStageVerifiedUpdate(manifest, "2.0.0", 4));

    // Starts from a manifest that would stage and replaces only version and address, so the error
    // must come from one of those two.
    const auto failing = [&](const std::string& remote, const std::string& current, const std::string& url) {
        UpdateManifest m = manifestForImage();
        m.version = remote;
        m.downloadURL = url;
        try {
            manager()->downloadAndStageVerifiedUpdate(m, current, 1);
        } catch (const AutoUpdateError& e) {
            return std::optional<AutoUpdateError>(e);
        }
        return std::optional<AutoUpdateError>();
    };
    // Taken after the successful staging above. The four refusals below must not add a single
    // request.
    const auto requestsBefore = server.requests().size();
    EXPECT_EQ(failing("two", "1.0.0", server.url(kImagePath)),
              AutoUpdateError::invalidManifest("Invalid semantic version string."));
    // The manifest announces build 57 against an installed build 1, but a higher build does not
    // make up for a lower version.
    EXPECT_EQ(failing("1.0", "2.0.0", server.url(kImagePath)),
              AutoUpdateError::downgradeOrSameVersionRejected("1.0", "2.0.0"));
    EXPECT_EQ(failing("2.0.0", "1.0.0", "not a url"), AutoUpdateError::invalidManifest("Malformed downloadURL."));
    // The same server reached under its numeric address: hosts are compared by name, and only
    // "localhost" is pinned.
    EXPECT_EQ(failing("2.0.0", "1.0.0", server.url(kImagePath, "127.0.0.1")),
              AutoUpdateError::untrustedDownloadHost("127.0.0.1"));
    EXPECT_EQ(server.requests().size(), requestsBefore);
}

// Serves an image written entry by entry around a valid signed bundle.
class UpdateStagingTamper : public UpdateStaging {
public:
    // The callback decides which entries go in and in what order, with a properly signed bundle at
    // hand to include. The inner block ends the writer's life before the file is read back.
    void archive(const std::function<void(test::TarImageWriter&, const std::string& bundle)>& add) {
        const test::TempHome source;
        const std::string bundle = test::makeReleaseBundle(source.path(), {}, key);
        {
            test::TarImageWriter writer(source.at("image.dmg"));
            add(writer, bundle);
        }
        serveImage(test::readFile(source.at("image.dmg")));
    }
};

TEST_F(UpdateStagingTamper, EveryTamperedImageIsRefusedAndLeavesNoSession) {
    // Target for entries that try to write outside the session. It is shared by all rows and must
    // still be empty at the end.
    const test::TempHome outside;
    using Case = AutoUpdateError::Case;
    using Writer = test::TarImageWriter;
    struct Row {
        const char* name;
        // Prepares the server and may change the manifest and the pinned keys, which the loop
        // passes by reference.
        std::function<void(UpdateStagingTamper&, UpdateManifest&, PublisherKeys&)> setUp;
        Case expected;
    };
    // Wraps a function that writes entries into a row's setup step. The function is captured by
    // value because the step runs later, in the loop. The manifest is rebuilt from the finished
    // image, so hash and size are right and the refusal comes from the content.
    const auto image = [](std::function<void(Writer&, const std::string&)> add) {
        return [add](UpdateStagingTamper& t, UpdateManifest& m, PublisherKeys&) {
            t.archive(add);
            m = t.manifestForImage();
        };
    };
    // The same for images packed from a release bundle, either built from another spec or edited
    // after signing.
    const auto bundle = [](test::ReleaseBundleSpec spec, std::function<void(const std::string&)> edit = {}) {
        return [spec, edit](UpdateStagingTamper& t, UpdateManifest& m, PublisherKeys&) {
            t.serveBundle(spec, edit);
            m = t.manifestForImage();
        };
    };
    const std::vector<Row> rows = {
        {"wrong hash",
         [](UpdateStagingTamper& t, UpdateManifest& m, PublisherKeys&) {
             t.serveBundle();
             m = t.manifestForImage();
             // A well-formed digest of 64 hex digits, so it is refused for not matching and not
             // for its form.
             m.sha256 = std::string(64, 'f');
         },
         Case::sha256Mismatch},
        {"wrong size",
         [](UpdateStagingTamper& t, UpdateManifest& m, PublisherKeys&) {
             t.serveBundle();
             m = t.manifestForImage();
             // Announces one byte more than the server sends, the opposite of the oversized
             // downloads tested above.
             m.sizeBytes = *m.sizeBytes + 1;
         },
         Case::invalidManifest},
        {"bundle as a link", image([](Writer& w, const std::string& b) {
             // The bundle is genuine but stored under another name. A link with the expected name
             // does not count as the bundle.
             w.addTree(b, "Real.app");
             w.addSymlink("Quellbarrow.app", "Real.app");
         }),
         Case::appBundleNotFoundInDMG},
        {"no bundle", image([](Writer& w, const std::string& b) { w.addTree(b, "Other.app"); }),
         Case::appBundleNotFoundInDMG},
        {"dot-dot entry", image([](Writer& w, const std::string& b) {
             // The valid bundle goes in first, here and in the rows below, so the added entry
             // alone causes the refusal.
             w.addTree(b, "Quellbarrow.app");
             w.addFile("Quellbarrow.app/../../escaped.txt", "x");
         }),
         Case::dmgMountFailed},
        {"absolute path", image([&](Writer& w, const std::string& b) {
             w.addTree(b, "Quellbarrow.app");
             w.addFile(outside.at("absolute.txt"), "x");
         }),
         Case::dmgMountFailed},
        {"character device", image([](Writer& w, const std::string& b) {
             w.addTree(b, "Quellbarrow.app");
             w.addSpecial("Quellbarrow.app/Contents/null", AE_IFCHR);
         }),
         Case::dmgMountFailed},
        {"FIFO", image([](Writer& w, const std::string& b) {
             w.addTree(b, "Quellbarrow.app");
             w.addSpecial("Quellbarrow.app/Contents/pipe", AE_IFIFO);
         }),
         Case::dmgMountFailed},
        {"setuid file", image([](Writer& w, const std::string& b) {
             w.addTree(b, "Quellbarrow.app");
             // The leading 4 in 04755 is the set-user-ID bit; the other mode bits are ordinary for
             // an executable.
             w.addFile("Quellbarrow.app/Contents/MacOS/helper", "#!/bin/sh\n", 04755);
         }),
         Case::dmgMountFailed},
        {"hard link out of the tree", image([&](Writer& w, const std::string& b) {
             w.addTree(b, "Quellbarrow.app");
             // A hard link names its target by a path within the archive, and this one climbs out
             // of the tree.
             w.addHardlink("Quellbarrow.app/Contents/passwd", "../../etc/passwd");
         }),
         Case::dmgMountFailed},
        {"hard link to no extracted file", image([](Writer& w, const std::string& b) {
             w.addTree(b, "Quellbarrow.app");
             // The target lies inside the tree, but no entry created it, so there is nothing to
             // link to.
             w.addHardlink("Quellbarrow.app/Contents/copy", "Quellbarrow.app/Contents/nothing");
         }),
         Case::dmgMountFailed},
        {"write through a linked folder", image([&](Writer& w, const std::string& b) {
             w.addTree(b, "Quellbarrow.app");
             // The link alone points outside; the file entry after it would then land in that
             // folder. The check after the loop would find it there.
             w.addSymlink("Quellbarrow.app/Contents/Plugins", outside.path());
             w.addFile("Quellbarrow.app/Contents/Plugins/planted.txt", "x");
         }),
         Case::dmgMountFailed},
        {"extra file", bundle({}, [](const std::string& b) { test::writeFile(b + "/Contents/Resources/extra", "x"); }),
         Case::codeSignatureVerificationFailed},
        {"missing file", bundle({}, [](const std::string& b) { fs::remove(b + "/Contents/Resources/readme.txt"); }),
         Case::codeSignatureVerificationFailed},
        {"another key",
         [](UpdateStagingTamper& t, UpdateManifest& m, PublisherKeys& pinned) {
             t.serveBundle();
             m = t.manifestForImage();
             // The bundle is signed correctly, but a different public key is pinned for the
             // expected team.
             pinned = {{AutoUpdateSecurityPolicy::expectedTeamID, signing::PrivateKey::generate().publicKey()}};
         },
         Case::codeSignatureVerificationFailed},
        {"another identifier", bundle({.identifier = "pro.quellbarrow.other"}), Case::codeSignatureVerificationFailed},
        {"another team",
         [](UpdateStagingTamper& t, UpdateManifest& m, PublisherKeys& pinned) {
             t.serveBundle({.team = "OTHERTEAM1"});
             m = t.manifestForImage();
             // With this key pinned for the other team as well, the signature has a matching key,
             // which leaves the team as the reason for the refusal.
             pinned.emplace("OTHERTEAM1", t.key.publicKey());  // the same key: only the team is wrong
         },
         Case::codeSignatureVerificationFailed},
        {"another version", bundle({.version = "2.0.1"}), Case::bundleMetadataReplayMismatch},
        {"lower build", bundle({.build = "56"}), Case::bundleMetadataReplayMismatch},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateManifest manifest;
        // Starts again from the normal keys for each row, so a change made by one row does not
        // reach the next.
        PublisherKeys pinned = keys();
        row.setUp(*this, manifest, pinned);
        const auto failure = stagingFailure(manifest, pinned);
        // Stops the test at the first row that stages, because the next line reads the error.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), row.expected) << failure->what();
        EXPECT_TRUE(sessionFolders(root()).empty());
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(UpdateStaging, BuildAndVersionRulesOfTheStagedBundle) {
    // Serves a new bundle each time but always announces 2.0.0 build 57. Hash and size follow the
    // new image, so only the version and build rules can refuse it.
    const auto stages = [&](const test::ReleaseBundleSpec& spec) {
        serveBundle(spec);
        return stagingFailure(manifestForImage());
    };
    // With equal versions the message adds the builds; a version mismatch, as on the next line,
    // names the versions alone.
    EXPECT_EQ(stages({.build = "56"}), AutoUpdateError::bundleMetadataReplayMismatch("2.0.0 (57)", "2.0.0 (56)"));
    EXPECT_EQ(stages({.version = "2.0.1"}), AutoUpdateError::bundleMetadataReplayMismatch("2.0.0", "2.0.1"));
    // The announced build is a lower bound: 57 and 58 pass, 56 does not.
    EXPECT_EQ(stages({.build = "57"}), std::nullopt);
    EXPECT_EQ(stages({.build = "58"}), std::nullopt);
    EXPECT_EQ(stages({.build = std::nullopt}), std::nullopt);
    // "2.0" equals 2.0.0 once parsed, and a build that is not a number does not cause a refusal.
    EXPECT_EQ(stages({.version = "2.0", .build = "not a number"}), std::nullopt);
}

TEST_F(UpdateStaging, PruningRemovesOnlyOldSessionsAndNeverFollowsLinks) {
    const auto m = manager();
    const std::string young = m->createSecureStagingSessionDirectory();
    // Puts content into the session, so pruning has to remove a folder that is not empty.
    test::writeFile(young + "/mnt/Quellbarrow.app/x", "x");
    const test::TempHome elsewhere;
    const std::string target = elsewhere.writeFile("mnt/keep.txt", "keep");
    // The name begins with "session-" like a real session, so only its being a link sets it apart.
    // The other two entries added below lack that prefix.
    fs::create_symlink(elsewhere.path(), root() + "/session-link");
    test::writeFile(root() + "/notes.txt", "keep");
    test::writeFile(root() + "/.session-hidden/x", "keep");

    // The current time is passed in, so the test can age the sessions without waiting. One minute
    // on, both are still kept.
    m->pruneStaleUpdateSessions(SystemClock::shared().now().adding(60));
    EXPECT_TRUE(fs::exists(young + "/mnt/Quellbarrow.app/x"));
    EXPECT_TRUE(fs::is_symlink(root() + "/session-link"));

    // At 3,700 seconds, a little over an hour, both are old enough to go.
    m->pruneStaleUpdateSessions(SystemClock::shared().now().adding(3700));
    EXPECT_FALSE(fs::exists(young));
    EXPECT_FALSE(fs::is_symlink(root() + "/session-link"));
    EXPECT_EQ(test::readFile(target), "keep");  // the link went, not what it named
    EXPECT_TRUE(fs::exists(root() + "/notes.txt"));
    EXPECT_TRUE(fs::exists(root() + "/.session-hidden/x"));

    // A root that cannot be listed: nothing happens, nothing fails.
    const AutoUpdateManager missing(std::nullopt, std::nullopt, scratch.at("absent"), std::nullopt, plain);
    EXPECT_NO_THROW(missing.pruneStaleUpdateSessions());
}

TEST_F(UpdateStaging, SecureFolderChecks) {
    using E = AutoUpdateError;
    const std::string open = scratch.makeFolder("open");
    ::chmod(open.c_str(), 0755);
    // The link names a real folder, so a check that followed links would look at that folder
    // instead.
    fs::create_symlink(open, scratch.at("link"));
    EXPECT_THROW(AutoUpdateManager::verifySecureOwnedDirectory(scratch.at("nothing")), E);
    // Returns the message of the error, or an empty string when the folder is accepted.
    const auto failure = [](const std::string& path) {
        try {
            AutoUpdateManager::verifySecureOwnedDirectory(path);
        } catch (const E& e) {
            return e.detail();
        }
        return std::string();
    };
    EXPECT_EQ(failure(scratch.at("nothing")), "Cannot lstat '" + scratch.at("nothing") + "'.");
    EXPECT_EQ(failure(scratch.at("link")), "'" + scratch.at("link") + "' is a symlink or non-directory.");
    EXPECT_EQ(failure(open), "'" + open + "' has group/world permissions (755).");
    ::chmod(open.c_str(), 0701);
    // A single execute bit for others is enough to refuse the folder; 0700 is accepted next.
    EXPECT_EQ(failure(open), "'" + open + "' has group/world permissions (701).");
    ::chmod(open.c_str(), 0700);
    EXPECT_EQ(failure(open), "");
    // Giving a folder to another user normally takes root, so this case is skipped otherwise. The
    // mode is still 0700, which leaves the owner as the only fault.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
        EXPECT_EQ(failure(open), "'" + open + "' is not owned by current UID.");
    }

    // The hash check: digests compare in lower case without blanks; size and kind come first.
    const std::string file = scratch.writeFile("image.dmg", "image bytes");
    const std::string digest = test::testSha256("image bytes");
    std::string shouted = digest;
    // Turns the hex letters into capitals, so the next check passes only if case is ignored.
    for (auto& c : shouted) c = static_cast<char>(std::toupper(c));
    // "image bytes" is 11 bytes long, so the size agrees as well. An expected size of 0 on the
    // next line is accepted too, while 12 is refused although the digest is right.
    EXPECT_NO_THROW(AutoUpdateManager::verifyFileSHA256(file, "  " + shouted + "\n", 11));
    EXPECT_NO_THROW(AutoUpdateManager::verifyFileSHA256(file, digest, 0));
    EXPECT_THROW(AutoUpdateManager::verifyFileSHA256(file, digest, 12), E);
    // No size is given here, so the refusal does not depend on one: the path is a link, not a
    // regular file.
    EXPECT_THROW(AutoUpdateManager::verifyFileSHA256(scratch.at("link"), digest, std::nullopt), E);
}

}  // namespace
}  // namespace qb
