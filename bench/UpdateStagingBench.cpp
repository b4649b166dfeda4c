// Staging of a 50 MB update image from a loopback HTTPS server: download, hash, extraction and
// verification together, and each local step alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/FileTree.h"
#include "services/AutoUpdateManager.h"
#include "services/AutoUpdateSecurityPolicy.h"
#include "support/LoopbackHttpsServer.h"
#include "support/SignedTestBundle.h"
#include "support/TempHome.h"
#include "support/TestFiles.h"
#include "support/UpdateImage.h"

namespace qb {
namespace {

// 50 shifted left by 20 is 52,428,800 bytes, so the 50 MB here are binary megabytes.
constexpr size_t kPayloadBytes = 50u << 20;

// A signed release whose image holds 50 MB of random (incompressible) data.
struct Release {
    Release() {
        std::string payload(kPayloadBytes, '\0');
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        // One read may return fewer bytes than asked for, so each pass continues at offset done
        // until the buffer is full.
        for (size_t done = 0; done < payload.size();) {
            const ssize_t n = ::read(fd, payload.data() + done, payload.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        const std::string bundle = test::makeReleaseBundle(home.makeFolder("source"), {}, key);
        // The payload must be in place before signBundle runs, and the signing must come before
        // the image is packed. In any other order the image would carry a signature made over
        // different contents.
        test::writeFile(bundle + "/Contents/Resources/payload.bin", payload);
        signing::signBundle(bundle, {.identifier = "", .teamIdentifier = "WQ3ZX9RM2P", .authority = "Bench"}, key);
        test::writeUpdateImage(home.at("image.dmg"), bundle);
        image = test::readFile(home.at("image.dmg"));
    }
    PublisherKeys keys() const { return {{AutoUpdateSecurityPolicy::expectedTeamID, key.publicKey()}}; }

    // Members are initialized in declaration order before the constructor's body runs, so the
    // folder and the key both exist when the bundle is built and signed.
    test::TempHome home;
    signing::PrivateKey key = signing::PrivateKey::generate();
    std::string image;
};

Release& release() {
    // Built by the first benchmark that asks and reused by the others. Each one calls this ahead
    // of its timed loop, so generating, signing and packing 50 MB is not measured.
    static Release shared;
    return shared;
}

void BM_StageFromLoopback(benchmark::State& state) {
    Release& r = release();
    // The handler ignores the request and answers with the whole image whatever the path.
    test::LoopbackHttpsServer server(
        [&](const test::LoopbackHttpsServer::Request&) { return test::LoopbackHttpsServer::Reply{.body = r.image}; });
    const test::TempHome scratch;
    const MainBundle plain = MainBundle::forExecutable(scratch.writeFile("build/quellbarrow", "x", 0755));
    AutoUpdateManager manager(server.url("/d/m.json"), std::set<std::string>{"localhost"}, scratch.at("Updates"),
                              UpdateSessionConfiguration{.caFile = server.caFile()}, plain, r.keys());
    UpdateManifest manifest;
    manifest.schemaVersion = 1;
    manifest.version = "2.0.0";
    manifest.buildNumber = 57;
    manifest.downloadURL = server.url("/d/Quellbarrow-2.0.0.dmg");
    // Digest and size are taken from the same bytes the server sends, so the manifest describes
    // exactly what is downloaded.
    manifest.sha256 = test::testSha256(r.image);
    manifest.sizeBytes = static_cast<int64_t>(r.image.size());
    for (auto _ : state) {
        const StagedUpdate staged = manager.downloadAndStageVerifiedUpdate(manifest, "1.4.2", 3);
        // Removing the staged copy is kept off the clock, and it stops 50 MB copies from piling up
        // over the iterations.
        state.PauseTiming();
        FileTree::remove(staged.sessionDir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.image.size()));
}
// Wall-clock time is used because a download also spends time waiting, which the CPU time of this
// thread would not show.
BENCHMARK(BM_StageFromLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_HashImage(benchmark::State& state) {
    Release& r = release();
    // Computed once outside the loop, so an iteration hashes the file and not also the copy in
    // memory.
    const std::string digest = test::testSha256(r.image);
    for (auto _ : state)
        AutoUpdateManager::verifyFileSHA256(r.home.at("image.dmg"), digest, static_cast<int64_t>(r.image.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.image.size()));
}
BENCHMARK(BM_HashImage)->Unit(benchmark::kMillisecond);

void BM_ExtractImage(benchmark::State& state) {
    Release& r = release();
    const std::string mnt = r.home.makeFolder("mnt");
    for (auto _ : state) {
        AutoUpdateManager::attachReadOnlyDMG(r.home.at("image.dmg"), mnt);
        // Every iteration extracts into the same folder, so it is detached between passes, with
        // the clock stopped.
        state.PauseTiming();
        AutoUpdateManager::detachDMG(mnt);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.image.size()));
}
BENCHMARK(BM_ExtractImage)->Unit(benchmark::kMillisecond);

void BM_VerifyBundle(benchmark::State& state) {
    Release& r = release();
    const std::string bundle = r.home.at("source/Quellbarrow.app");
    for (auto _ : state)
        AutoUpdateManager::verifyStagedAppBundle(bundle, "2.0.0", 57,
                                                 AutoUpdateSecurityPolicy::pinnedDeveloperIDRequirementString(),
                                                 r.keys());
    // Throughput is counted on the payload, not on the image size, because this step works on the
    // bundle folder and never opens the image.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
}
BENCHMARK(BM_VerifyBundle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
