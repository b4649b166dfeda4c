// The text tables in both languages: titles of every enumeration, the vault catalogue as shown,
// the kernel gate's statuses, every update message, the stored-text translators over what earlier
// versions stored in macOS words, the forensic report and the coordinator's own texts. None names
// macOS or its mechanisms, save what is kept on purpose (views/MacOSWords.h).
#include <gtest/gtest.h>

#include "coordinator/CoordinatorHarness.h"
#include "engine/EndpointSecurityStatus.h"
#include "models/AccessEvent.h"
#include "models/StoredTextTranslation.h"
#include "models/VaultCatalog.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateStatus.h"
#include "views/MacOSWords.h"

namespace qb {
namespace {

using test::macOSWordsIn;

// Fails with the place, the whole text and the words found in it. It uses an expectation and not
// an assertion, so one run over the tables lists all the texts that need rewording.
void expectLinuxWords(const std::string& where, const std::string& text) {
    const QStringList found = macOSWordsIn(QString::fromStdString(text));
    EXPECT_TRUE(found.isEmpty()) << where << ": \"" << text << "\" names " << found.join(", ").toStdString();
}

// One sample from each factory called here, with arguments that end up inside the messages. The
// list is kept by hand and is not derived from the type, so an error added to AutoUpdateError is
// covered only once it is added here too.
std::vector<AutoUpdateError> everyUpdateError() {
    return {AutoUpdateError::insecureTransport("http://x/y"),
            AutoUpdateError::untrustedDownloadHost("evil.example"),
            AutoUpdateError::invalidManifest("bad"),
            AutoUpdateError::incompatibleSystemVersion("Debian GNU/Linux", "13.0.0", "12.0.0"),
            AutoUpdateError::downgradeOrSameVersionRejected("1.0.0", "1.2.0"),
            AutoUpdateError::downloadSizeExceeded(512),
            AutoUpdateError::sha256Mismatch("0123456789abcdef", "fedcba9876543210"),
            AutoUpdateError::stagingDirectoryInsecure("owner"),
            AutoUpdateError::dmgMountFailed("bad archive"),
            AutoUpdateError::codeSignatureVerificationFailed("no key"),
            AutoUpdateError::bundleMetadataReplayMismatch("2.0.0", "1.9.0"),
            AutoUpdateError::readOnlyOrTranslocatedInstallLocation("/opt/x/Quellbarrow.app"),
            AutoUpdateError::installationWritePermissionDenied("/opt/x"),
            AutoUpdateError::appManagementPermissionRequired("/opt/x/Quellbarrow.app"),
            AutoUpdateError::relaunchFailed("exec failed"),
            AutoUpdateError::networkFailure("timed out"),
            AutoUpdateError::appBundleNotFoundInDMG()};
}

// Kept by hand like the list of errors. The statuses with a version or a path get sample values,
// because their summaries may include them, and the rest are plain states.
std::vector<AutoUpdateStatus> everyUpdateStatus() {
    return {AutoUpdateStatus::upToDate(Date::fromReference(800000000)),
            AutoUpdateStatus::updateAvailable("2.0.0"),
            AutoUpdateStatus::downloading("2.0.0"),
            AutoUpdateStatus::verifyingSignature("2.0.0"),
            AutoUpdateStatus::deferredPendingHeldAlerts("2.0.0", "/x/Quellbarrow.app"),
            AutoUpdateStatus::readyToInstall("2.0.0", "/x/Quellbarrow.app"),
            AutoUpdateStatus::installing("2.0.0"),
            AutoUpdateStatus::error("offline"),
            AutoUpdateStatus::idle(),
            AutoUpdateStatus::checking()};
}

// A keyring read as an earlier version stored it: the vault's macOS name, the raw layer and note.
AccessEvent storedKeyringRead() {
    // The actor is filled in fully, with parent, user, path and arguments, so that the forensic
    // report has values to print and its lines are searched along with their labels.
    ProcessInfoRecord actor;
    actor.pid = 6101;
    actor.ppid = 1;
    actor.uid = 1000;
    actor.processName = "secret-tool";
    actor.executablePath = "/usr/bin/secret-tool";
    actor.arguments = {"secret-tool", "lookup", "service", "mail"};
    // Signed, valid and marked as a platform binary, with "Debian" as the signer: the combination
    // whose wording is most likely to mention Apple.
    actor.codeSignature = {.isSigned = true, .isValid = true, .isApplePlatformBinary = true, .isAdHoc = false,
                           .bundleID = "libsecret-tools", .teamID = std::nullopt, .signingAuthority = "Debian",
                           .sha256 = std::nullopt};
    // The macOS words sit in the vault name, the target summary, the threat kind, the detection
    // layer and the resolution note. The reason is the one long text already in Linux words.
    return AccessEvent::make(Uuid::random(), Date::fromReference(800000000), std::move(actor), "pm.keychain",
                             "macOS Keychain", VaultCategory::passwordManager,
                             "/home/u/.local/share/keyrings/login.keyring", "macOS Keychain (login.keyring)", "opens",
                             AccessVerdict::stopped, ThreatKind::keychainCLIDump,
                             "Unverified binary 'secret-tool' opened GNOME Keyring & KWallet.", "EndpointSecurity",
                             false, "Open denied at EndpointSecurity kernel gate");
}

// Every table is read once per language, and the trace names the language in a failure.
// Enumerations are walked with allCases, so a new value is covered without touching this test.
TEST(LinuxWordsTest, EveryTextTableInBothLanguages) {
    for (ResolvedLanguage lang : allCases<ResolvedLanguage>()) {
        SCOPED_TRACE(rawValue(lang));
        for (ThreatKind kind : allCases<ThreatKind>()) expectLinuxWords("threat", localizedTitle(kind, lang));
        for (VaultCategory category : allCases<VaultCategory>())
            expectLinuxWords("category", localizedTitle(category, lang));
        for (VaultProtectionMode mode : allCases<VaultProtectionMode>()) {
            expectLinuxWords("mode", localizedTitle(mode, lang));
            expectLinuxWords("mode", localizedShortLabel(mode, lang));
        }
        // The display name is looked up by the vault's id with the stored name passed along, while
        // the vendor is looked up by its own text.
        for (const ProtectedVault& vault : VaultCatalog::defaultVaults()) {
            expectLinuxWords(vault.id, L10n::localizedVaultName(vault.id, vault.name, lang));
            expectLinuxWords(vault.id, L10n::localizedVaultVendor(vault.vendor, lang));
        }
        // Statuses are made by factories and one carries a message, so they are written out here
        // instead of being walked like an enumeration.
        for (auto status : {EndpointSecurityStatus::activeKernelAuth(), EndpointSecurityStatus::entitlementNotPresent(),
                            EndpointSecurityStatus::rootPrivilegesRequired(),
                            EndpointSecurityStatus::fullDiskAccessRequired(), EndpointSecurityStatus::disabled(),
                            EndpointSecurityStatus::error("Subscribe failed")})
            expectLinuxWords("gate status", status.localizedDisplayTitle(lang));
        for (const auto& error : everyUpdateError()) expectLinuxWords("update error", error.localizedMessage(lang, "/h"));
        for (const auto& status : everyUpdateStatus()) expectLinuxWords("update status", status.localizedSummaryText(lang));
        // The title depends on three things: the chosen preference, the language it is written in
        // and the language detected on the system. With the outer loop, all combinations are
        // tried.
        for (AppLanguage preference : allCases<AppLanguage>())
            for (ResolvedLanguage detected : allCases<ResolvedLanguage>())
                expectLinuxWords("picker", pickerTitle(preference, lang, detected));
        // With these three flags set and the rest left at their defaults, the summary describes a
        // platform binary, whose badge is the one checked here.
        CodeSignatureSummary platform;
        platform.isSigned = platform.isValid = platform.isApplePlatformBinary = true;
        expectLinuxWords("signature", platform.localizedStatusBadge(lang));
    }
}

// What earlier versions stored in macOS words is shown in Linux words; the stored bytes stay.
TEST(LinuxWordsTest, StoredTextsOfAnEarlierVersionAreShownInLinuxWords) {
    for (ResolvedLanguage lang : allCases<ResolvedLanguage>()) {
        SCOPED_TRACE(rawValue(lang));
        expectLinuxWords("vault", L10n::localizedVaultName("pm.keychain", "macOS Keychain", lang));
        expectLinuxWords("vendor", L10n::localizedVaultVendor("Apple System Vault", lang));
        // The strings in these lists are the stored values that the translators receive as input.
        // They must stay exactly as they are, even though they contain the words the test looks
        // for; only the translated result is searched.
        for (const char* type : {"User LaunchAgent", "System LaunchAgent"})
            expectLinuxWords(type, L10n::localizedPersistenceLocationType(type, lang));
        for (const char* issue : {"Expected an Apple-signed platform application.",
                                  "Missing Apple Developer Team ID on third-party vault application."})
            expectLinuxWords(issue, L10n::localizedIdentityIssue(issue, lang));
        for (const char* note : {"Open denied at EndpointSecurity kernel gate",
                                 "Detected via APFS atime sentinel (alert-only; no process signal sent)"})
            expectLinuxWords(note, L10n::localizedResolutionNote(note, lang));
        // The budget layer is stored plain or with an ending in brackets, so all three spellings
        // are tried. A translator that matched only the plain one would let the others through in
        // macOS words.
        for (const char* layer : {"EndpointSecurity", "EndpointSecurity Budget", "EndpointSecurity Budget (owner)",
                                  "EndpointSecurity Budget (refused)", "VNode/libproc", "UNIX Socket/libproc",
                                  "EVFILT_PROC/Exec", "APFS Atime Sentinel"})
            expectLinuxWords(layer, L10n::localizedDetectionLayer(layer, lang));

        // The headline and the report are put together from several stored fields, so this also
        // covers a field that is inserted without being translated first.
        const AccessEvent event = storedKeyringRead();
        expectLinuxWords("headline", event.localizedAlertHeadline(lang));
        expectLinuxWords("report", event.formattedForensicReport(lang));
    }
    // The export takes no language, so it is checked once, outside the loop. It must hold the
    // stored words unchanged: the translation belongs to display alone.
    const AccessEvent event = storedKeyringRead();
    // If the export fails, the empty string makes all the searches below fail with a message,
    // where reading a missing value would throw.
    const std::string json = event.singleEventJSONString().value_or("");
    // The pieces include the space on both sides of the colon, so they also depend on how the JSON
    // is laid out.
    for (const char* stored : {R"("vaultName" : "macOS Keychain")", R"("detectionLayer" : "EndpointSecurity")",
                               R"("vaultCategory" : "Password Managers & Keychain")",
                               R"("threatKind" : "Keychain CLI extraction")"})
        EXPECT_NE(json.find(stored), std::string::npos) << stored;
}

// Covers the texts the coordinator composes itself: the quit question, the launch-at-login note
// and the update confirmation. Both languages run on the same coordinator, so what the first pass
// switches on has to be switched off again.
TEST(LinuxWordsTest, TheCoordinatorsOwnTextsInBothLanguages) {
    testing::CoordinatorHarness h;
    auto c = h.make();
    for (AppLanguage language : {AppLanguage::english, AppLanguage::polish}) {
        c->appLanguage.set(language);
        // The queue is drained before the resolved language is read, so that work set off by the
        // change has run and the texts below are all asked for in the same language.
        h.queue->drain();
        const ResolvedLanguage lang = h.localization->resolvedLanguage();
        const QuitConfirmationDetails quit = c->quitConfirmationDetails(lang);
        expectLinuxWords("quit", quit.title + " " + quit.message);
        // The note is read before and after enabling, since its text depends on the state.
        expectLinuxWords("login note", c->launchAtLoginStatusNote.get());
        c->setLaunchAtLoginEnabled(true, "/opt/quellbarrow/bin/quellbarrow");
        expectLinuxWords("login note", c->launchAtLoginStatusNote.get());
        // Back to disabled, so that the Polish pass also begins with the note for that state.
        c->setLaunchAtLoginEnabled(false);
        // One and several pending alerts take different word forms, in Polish as in English, so
        // both wordings are searched.
        for (size_t pending : {1u, 3u}) {
            const auto update = ProtectionCoordinator::updateInstallConfirmation(lang, "2.1.0", pending);
            expectLinuxWords("update alert", update.message + " " + update.informativeText + " " +
                                                 update.installButton + " " + update.cancelButton);
        }
    }
}

// The search itself: it finds the words in any case and keeps only what is kept on purpose.
TEST(LinuxWordsTest, TheSearchFindsTheWordsAndKeepsOnlyTheListedExceptions) {
    EXPECT_EQ(macOSWordsIn("Rules & macOS Security Engine"), QStringList{"macOS"});
    // The search ignores case but reports the word as its own list spells it: "MACOS" in the text
    // comes back as "macOS".
    EXPECT_EQ(macOSWordsIn("NATYWNE WARSTWY OCHRONY MACOS"), QStringList{"macOS"});
    // Two words in one text are both reported, in this order.
    EXPECT_EQ(macOSWordsIn("Detection Layer : VNode/libproc"), (QStringList{"VNode", "libproc"}));
    EXPECT_EQ(macOSWordsIn("Runs from the Menu Bar"), QStringList{"menu bar"});
    // Names of products and of a company stay as they are. The first half contains "macOS" and is
    // still accepted, because it is part of a vault's name.
    EXPECT_TRUE(macOSWordsIn("Wiadomości macOS i kody 2FA · Apple Inc.").isEmpty());
    // Paths and file names are also kept: changing the words inside them would make them point
    // somewhere else.
    EXPECT_TRUE(
        macOSWordsIn("~/Library/Keychains, /Applications/Safari.app (~/.config/autostart/pro.quellbarrow.macos.desktop)")
            .isEmpty());
    // A path in the text does not excuse the words around it.
    EXPECT_EQ(macOSWordsIn("Active via macOS LaunchAgent (~/x)"), (QStringList{"macOS", "LaunchAgent"}));
    // "Apple" is reported for the words "Apple Platform", while the identifier after them adds
    // nothing to the result.
    EXPECT_EQ(macOSWordsIn("Apple Platform · com.apple.Safari"), QStringList{"Apple"});
    // The "com.apple" part of an identifier is passed over, but a listed word in the rest of it is
    // still found, here "keychain" in lower case.
    EXPECT_EQ(macOSWordsIn("com.apple.keychainaccess"), QStringList{"Keychain"});
}

}  // namespace
}  // namespace qb
