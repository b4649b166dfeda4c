/*
 * Checks how AutoUpdateManager settles its manifest address, allowed hosts and staging directory,
 * and how it fetches a manifest from a loopback HTTPS server. The setup test builds managers from
 * arguments, an Info.plist or neither, and reads back what they chose. The fixture tests start a
 * server, point a manager at it, fetch, and compare both the outcome and the requests the server
 * recorded. Several handlers capture strings by reference, because a manifest quotes the server's
 * own address and can be written only once the server exists; the string must be filled before the
 * fetch.
 */
#include "services/AutoUpdateManager.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>

#include "models/JsonText.h"
#include "platform/UserDirectories.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateSecurityPolicy.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TempHome.h"

namespace qb {
namespace {

using Server = test::LoopbackHttpsServer;

// A bundle whose Info.plist holds the given manifest address (or none).
MainBundle bundleWithOverride(const test::TempHome& home, const std::optional<std::string>& manifestURL) {
    // The address goes into the XML as it stands, so pass one without characters such as & or <.
    std::string entries = "<key>CFBundleExecutable</key><string>Quellbarrow</string>\n";
    if (manifestURL) entries += "<key>QBUpdateManifestURL</key><string>" + *manifestURL + "</string>\n";
    home.writeFile(
        "Quellbarrow.app/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n" + entries + "</dict></plist>\n",
        0644);
    // The plist is written first, because the bundle is looked up from the executable's path
    // alone.
    return MainBundle::forExecutable(home.writeFile("Quellbarrow.app/Contents/MacOS/Quellbarrow", "x", 0755));
}

// Hands the error back as a value so a test can compare case and payload at once. An empty result
// means the fetch succeeded, and since an empty optional equals no error, an unexpected success
// fails the comparison. Exceptions of other types pass through and fail the test.
std::optional<AutoUpdateError> fetchFailure(AutoUpdateManager& manager, const std::string& version = "1.4.2") {
    try {
        manager.fetchLatestManifest(version, 1);
    } catch (const AutoUpdateError& e) {
        return e;
    }
    return std::nullopt;
}

// The download address names the server itself, so its host is one the fixture's managers allow.
// The digest is sent in upper case on purpose: the valid-manifest test expects it back in lower
// case.
std::string manifestFor(const Server& server, const std::string& version = "2.0.0") {
    Json m = {{"schemaVersion", 1},
              {"version", version},
              {"downloadURL", server.url("/files/Quellbarrow-" + version + ".dmg")},
              {"sha256", std::string(64, 'C')}};
    return m.dump();
}

TEST(AutoUpdateManagerSetup, DefaultsAndOverrides) {
    test::TempHome home;
    // This executable lies outside a .app directory and no Info.plist is written for it, so the
    // built-in values show through.
    const MainBundle plain = MainBundle::forExecutable(home.writeFile("build/quellbarrow", "x", 0755));
    const AutoUpdateManager defaults(std::nullopt, std::nullopt, std::nullopt, std::nullopt, plain);
    EXPECT_EQ(defaults.manifestURL(), AutoUpdateSecurityPolicy::defaultManifestURL());
    EXPECT_EQ(defaults.allowedHosts(), AutoUpdateSecurityPolicy::pinnedAllowedHosts());
    EXPECT_EQ(defaults.stagingRootDirectory(), UserDirectories::applicationSupportDirectory() + "/Quellbarrow/Updates");

    // An https address in Info.plist pins its own host beside the built-in one.
    const AutoUpdateManager mirrored(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     bundleWithOverride(home, "https://Mirror.Example:8443/d/m.json"));
    // The address keeps its spelling, while the pinned host is lower-cased and loses its port:
    // Mirror.Example:8443 becomes mirror.example.
    EXPECT_EQ(mirrored.manifestURL(), "https://Mirror.Example:8443/d/m.json");
    EXPECT_EQ(mirrored.allowedHosts(),
              (std::set<std::string>{AutoUpdateSecurityPolicy::updateHost(), "mirror.example"}));

    // Not a URL: the default. Plain http: kept, but never fetched.
    test::TempHome other;
    // bundleWithOverride writes to the same path within a home, so a fresh home keeps this plist
    // apart from the one above.
    const AutoUpdateManager junk(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 bundleWithOverride(other, "not a url"));
    EXPECT_EQ(junk.manifestURL(), AutoUpdateSecurityPolicy::defaultManifestURL());
    test::TempHome third;
    AutoUpdateManager insecure(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               bundleWithOverride(third, "http://mirror.example/d/m.json"));
    EXPECT_EQ(insecure.manifestURL(), "http://mirror.example/d/m.json");
    EXPECT_EQ(insecure.allowedHosts(), AutoUpdateSecurityPolicy::pinnedAllowedHosts());
    // mirror.example is not an allowed host either, so this result also fixes the order of the
    // checks: the scheme is judged before the host.
    EXPECT_EQ(fetchFailure(insecure), AutoUpdateError::insecureTransport("http://mirror.example/d/m.json"));

    // Arguments win over the bundle; every host ends up lower case; nothing is created.
    const AutoUpdateManager given("https://A.Example/m.json", std::set<std::string>{"B.Example"}, home.at("staging"),
                                  std::nullopt, bundleWithOverride(home, "https://c.example/m"));
    EXPECT_EQ(given.manifestURL(), "https://A.Example/m.json");
    // a.example comes from the address and b.example from the given set. The built-in host is
    // absent, so a given set replaces the default pins instead of adding to them.
    EXPECT_EQ(given.allowedHosts(), (std::set<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(given.stagingRootDirectory(), home.at("staging"));
    struct stat st {};
    EXPECT_NE(::stat(home.at("staging").c_str(), &st), 0);
}

class ManifestFetch : public ::testing::Test {
protected:
    // Status and body are captured by value because the handler runs after this call has returned.
    Server::Handler respond(int status, std::string body = {}) {
        return [status, body](const Server::Request&) { return Server::Reply{.status = status, .body = body}; };
    }

    // The server's CA file is what lets the handshake succeed; the untrusted-certificate test
    // leaves it out and expects a failure.
    AutoUpdateManager managerFor(const Server& server, const std::string& path = "/d/quellbarrow-latest.json") {
        return AutoUpdateManager(server.url(path), std::set<std::string>{"localhost"}, scratch.at("staging"),
                                 UpdateSessionConfiguration{.caFile = server.caFile()}, plain);
    }

    // Must stay declared before plain: members are initialised in declaration order, and plain's
    // initialiser writes a file into scratch.
    test::TempHome scratch;
    MainBundle plain = MainBundle::forExecutable(scratch.writeFile("build/quellbarrow", "x", 0755));
};

TEST_F(ManifestFetch, ValidManifestWithExactRequestHeaders) {
    std::string body;
    Server server([&](const Server::Request&) { return Server::Reply{.body = body}; });
    body = manifestFor(server);
    auto manager = managerFor(server);
    const auto result = manager.fetchLatestManifest("1.4.2", 3);
    EXPECT_TRUE(result.isNewer);
    EXPECT_EQ(result.manifest.version, "2.0.0");
    EXPECT_EQ(result.manifest.sha256, std::string(64, 'c'));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/d/quellbarrow-latest.json");
    // The whole list is compared, so an added, missing or reordered header fails the test. The
    // User-Agent carries the installed version that was passed to the fetch.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "localhost:" + std::to_string(server.port())},
        {"Accept", "application/json"},
        {"User-Agent", "Quellbarrow/1.4.2 (Linux)"},
    };
    EXPECT_EQ(requests[0].headers, expected);

    // Not newer is not an error.
    EXPECT_FALSE(manager.fetchLatestManifest("2.0.0", 3).isNewer);
}

TEST_F(ManifestFetch, StatusOutsideTwoHundredsIsANetworkFailure) {
    for (int status : {304, 404, 500}) {
        // A 304 response has no body under HTTP, hence the empty string. It counts as a failure
        // here, not as "unchanged".
        Server server(respond(status, status == 304 ? "" : "{}"));
        auto manager = managerFor(server);
        EXPECT_EQ(fetchFailure(manager),
                  AutoUpdateError::networkFailure("HTTP " + std::to_string(status) + " fetching update manifest."));
    }
}

TEST_F(ManifestFetch, RedirectsStayOnPinnedHttps) {
    std::string body;
    std::string location;
    Server server([&](const Server::Request& request) {
        if (request.target == "/d/quellbarrow-latest.json")
            return Server::Reply{.status = 302, .headers = {{"Location", location}}, .body = "moved"};
        return Server::Reply{.body = body};
    });
    body = manifestFor(server);
    auto manager = managerFor(server);

    location = "/d/moved.json";  // relative, on the same pinned host
    EXPECT_EQ(manager.fetchLatestManifest("1.0.0", 1).manifest.version, "2.0.0");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/d/moved.json");

    // Each address breaks one rule only: the first is https on a host outside the allowed set, the
    // second is the allowed host over plain http.
    for (const std::string& refused : {server.url("/d/moved.json", "127.0.0.1"),
                                       "http://localhost:" + std::to_string(server.port()) + "/d/m.json"}) {
        location = refused;
        // Requests pile up across fetches, so growth is measured: two are recorded before the
        // loop, then three, then four. The single new one is the manifest request that drew the
        // redirect.
        const size_t before = server.requests().size();
        const auto error = fetchFailure(manager);
        ASSERT_TRUE(error) << refused;
        EXPECT_EQ(error->kind(), AutoUpdateError::Case::networkFailure) << refused;
        EXPECT_EQ(server.requests().size(), before + 1) << "the refused target was contacted: " << refused;
    }
}

TEST_F(ManifestFetch, OversizedBodyIsRefusedWhileItArrives) {
    // No length announced and the connection held open after the last byte: only a client that
    // stops at its bound closes it.
    Server server([](const Server::Request&) {
        return Server::Reply{.body = std::string(65537, ' '), .sendContentLength = false, .holdOpen = true};
    });
    auto manager = managerFor(server);
    EXPECT_EQ(fetchFailure(manager),
              AutoUpdateError::invalidManifest("Manifest payload size (65537 bytes) is invalid."));
    EXPECT_TRUE(server.clientClosedHeldConnection());
}

TEST_F(ManifestFetch, InfoPlistOverridePinsItsHost) {
    std::string body;
    Server server([&](const Server::Request&) { return Server::Reply{.body = body}; });
    body = manifestFor(server);
    test::TempHome home;
    // Address and host set are both left empty, so localhost can be allowed only through the
    // plist.
    AutoUpdateManager manager(std::nullopt, std::nullopt, scratch.at("staging"),
                              UpdateSessionConfiguration{.caFile = server.caFile()},
                              bundleWithOverride(home, server.url("/custom/manifest.json")));
    EXPECT_TRUE(manager.allowedHosts().contains("localhost"));
    EXPECT_TRUE(manager.fetchLatestManifest("1.0.0", 1).isNewer);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/custom/manifest.json");
}

TEST_F(ManifestFetch, UntrustedCertificateFailsTheHandshake) {
    Server server(respond(200, "{}"));
    AutoUpdateManager unpinned(server.url("/d/m.json", "127.0.0.1"), std::set<std::string>{"localhost"},
                               scratch.at("staging"), UpdateSessionConfiguration{.caFile = server.caFile()}, plain);
    // The manifest address pins its own host, so only an address outside it can show the refusal.
    EXPECT_TRUE(unpinned.allowedHosts().contains("127.0.0.1"));

    // A certificate from an authority the session does not trust fails the handshake.
    AutoUpdateManager untrusted(server.url("/d/m.json"), std::set<std::string>{"localhost"}, scratch.at("staging"),
                                UpdateSessionConfiguration{}, plain);
    const auto error = fetchFailure(untrusted);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), AutoUpdateError::Case::networkFailure);
    // TLS is settled before HTTP begins, so a failed handshake leaves no request on record.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qb
