#include <algorithm>

#include <gtest/gtest.h>

#include "coordinator/CoordinatorHarness.h"
#include "models/EventFixtures.h"
#include "models/Unicode.h"
#include "support/TestFiles.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;

// A database client with its password on the command line, read from a fixed id and time.
AccessEvent clientWithSecrets() {
    ProcessInfoRecord actor = fixtures::process(
        "mysql", "/usr/bin/mysql",
        {"mysql", "--password", "hunter2", "MYSQL_PWD_PASSWORD=s3cr=t", "--host", "db.internal",
         "AKIAABCDEFGHIJKLMNOP"});
    return AccessEvent::make(fixtures::uuid("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), fixtures::may1st().adding(60),
                             std::move(actor), "cloud.aws", "AWS Credentials", VaultCategory::shellCredential,
                             "/home/ada/.aws/credentials", std::nullopt, "reads", AccessVerdict::watched,
                             ThreatKind::shellOrScriptSecretAccess, "mysql read AWS Credentials.", "VNode/libproc",
                             false, std::nullopt);
}

TEST(AccessLogExportTest, AnEmptyLogIsAnEmptyArray) {
    CoordinatorHarness h;
    auto c = h.make();
    EXPECT_EQ(c->exportAccessLogJSON(), "[]");
}

TEST(AccessLogExportTest, AFixedLogExportsAsTheGoldenFile) {
    CoordinatorHarness h;
    auto c = h.make();
    const std::vector<AccessEvent> log = {clientWithSecrets(), fixtures::heldScriptEvent(), fixtures::fullEvent()};
    c->accessLog.set(log);

    const auto exported = c->exportAccessLogJSON();
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, test::readFile(QB_COORDINATOR_GOLDEN_DIR "/access-log-export.json"));
    // The log in memory keeps the arguments as captured.
    EXPECT_EQ(c->accessLog.get(), log);
}

// A log and a configuration as an earlier version wrote them, in macOS words (the keyring vault's
// old name and vendor, layer raw values): they load unchanged and export byte for byte.
TEST(AccessLogExportTest, ALogAndConfigurationOfAnEarlierVersionLoadAndExportUnchanged) {
    CoordinatorHarness h;
    h.writeConfigText(test::readFile(QB_COORDINATOR_GOLDEN_DIR "/config-previous.json"));
    auto c = h.make();
    EXPECT_EQ(c->globalMode.get(), VaultProtectionMode::strictStop);
    EXPECT_EQ(c->trustRules.get().size(), 2u);
    EXPECT_EQ(c->appLanguage.get(), AppLanguage::polish);
    const auto& vaults = c->vaults.get();
    const auto custom = std::find_if(vaults.begin(), vaults.end(), [](auto& v) { return v.name == "Notes"; });
    ASSERT_NE(custom, vaults.end()) << "the custom vault is kept";

    const std::string golden = test::readFile(QB_COORDINATOR_GOLDEN_DIR "/access-log-export.json");
    const auto stored = parseJson(golden);
    ASSERT_TRUE(stored && stored->is_array());
    std::vector<AccessEvent> log;
    for (const auto& item : *stored) {
        auto event = AccessEvent::fromJson(item, DateCoding::iso8601);
        ASSERT_TRUE(event) << item.dump();
        log.push_back(std::move(*event));
    }
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].vaultName, "macOS Keychain");
    EXPECT_EQ(log[2].detectionLayer, "CLI Guard");
    EXPECT_EQ(log[0].detectionLayer, "VNode/libproc");
    c->accessLog.set(log);
    EXPECT_EQ(c->accessLog.get(), log);
    const auto exported = c->exportAccessLogJSON();
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, golden);
}

TEST(AccessLogExportTest, MaskingChangesOnlyTheArguments) {
    using Args = std::vector<std::string>;
    const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----";
    const std::vector<std::pair<Args, Args>> cases = {
        {{"tool", "--password", "hunter2"}, {"tool", "--password", "<REDACTED>"}},
        {{"tool", "-p", "hunter2"}, {"tool", "-p", "<REDACTED>"}},
        {{"tool", "--passphrase", "x"}, {"tool", "--passphrase", "<REDACTED>"}},
        {{"tool", "--token", "x"}, {"tool", "--token", "<REDACTED>"}},
        {{"tool", "--secret", "x"}, {"tool", "--secret", "<REDACTED>"}},
        {{"tool", "--api-key", "x"}, {"tool", "--api-key", "<REDACTED>"}},
        {{"tool", "--PASSWORD", "x", "-P", "y"}, {"tool", "--PASSWORD", "<REDACTED>", "-P", "<REDACTED>"}},
        {{"curl", "-w", "hunter2"}, {"curl", "-w", "hunter2"}},
        {{"tool", "--token"}, {"tool", "--token"}},
        {{"tool", "-p", "-v", "x"}, {"tool", "-p", "-v", "x"}},
        // The masked value is not looked at again: it holds a token, yet reads "<REDACTED>".
        {{"tool", "--token", "ghp_abcdefghijklmnopqrst1234"}, {"tool", "--token", "<REDACTED>"}},
        {{"tool", "--api-key=plain"}, {"tool", "--api-key=plain"}},
        {{"tool", "--api-key=sk-abcdefghijklmnopqrstuv"}, {"tool", "--api-key=<REDACTED_TOKEN>"}},
        {{"tool", "--passwordhunter2"}, {"tool", "--passwordhunter2"}},
        {{"env", "DB_PASSWORD=", "Db_PassWord=a=b=c"}, {"env", "DB_PASSWORD=<REDACTED>", "Db_PassWord=<REDACTED>"}},
        {{"ssh-add", pem}, {"ssh-add", "<REDACTED_PRIVATE_KEY>"}},
        {{"echo", "id AKIAABCDEFGHIJKLMNOP and ghp_abcdefghijklmnopqrst1234 end"},
         {"echo", "id <REDACTED_TOKEN> and <REDACTED_TOKEN> end"}},
        {{"env", "GITHUB_TOKEN=ghp_abcdefghijklmnopqrst1234"}, {"env", "GITHUB_TOKEN=<REDACTED>"}},
        {{}, {}},
    };
    for (const auto& [arguments, masked] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        ProcessInfoRecord actor = fixtures::process("tool", "/usr/bin/tool", arguments);
        const AccessEvent event = fixtures::event(actor, "shell.ssh", "SSH Keys (.ssh)",
                                                  VaultCategory::shellCredential, "/home/ada/.ssh/id_ed25519");
        AccessEvent expected = event;
        expected.actor.arguments = masked;
        EXPECT_EQ(ProtectionCoordinator::redactExportedEventSecrets(event), expected);
    }
}

TEST(AccessLogExportTest, InvalidUtf8ExportsAsReplacementCharacters) {
    CoordinatorHarness h;
    auto c = h.make();
    ProcessInfoRecord actor = fixtures::process("cat", "/usr/bin/cat", {"cat", "/tmp/\xFF\xFE.key", "--token", "\xC3"});
    AccessEvent event = fixtures::event(actor, "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential,
                                        "/home/ada/.ssh/\x80id");
    c->accessLog.set({event});

    const auto exported = c->exportAccessLogJSON();
    ASSERT_TRUE(exported);
    EXPECT_TRUE(unicode::isValidUtf8(*exported));
    const auto document = parseJson(*exported);
    ASSERT_TRUE(document && document->is_array() && document->size() == 1);
    const Json& object = (*document)[0];
    EXPECT_EQ(object["actor"]["arguments"],
              Json::array({"cat", "/tmp/\uFFFD\uFFFD.key", "--token", "<REDACTED>"}));
    EXPECT_EQ(object["touchedPath"], "/home/ada/.ssh/\uFFFDid");
    EXPECT_EQ(c->accessLog.get().front().actor.arguments[1], "/tmp/\xFF\xFE.key");
}

}  // namespace
}  // namespace qb
