// The Protected Vaults tab, its rows and the custom secret sheet, offscreen, on a real coordinator
// in a temporary home.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <algorithm>
#include <filesystem>

#include "coordinator/LiveProtectionHarness.h"
#include "models/RawEnum.h"
#include "models/Unicode.h"
#include "models/VaultCatalog.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/controlcenter/vaults/CustomSecretSheet.h"
#include "views/controlcenter/vaults/VaultRow.h"
#include "views/controlcenter/vaults/VaultsView.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/Style.h"

namespace qb {
namespace {

// Drives the vaults tab through its widgets and checks what it shows against a live coordinator. A
// test changes the coordinator or clicks in the view, drains the queue with settle() so the change
// comes back through the signals, and then reads rows, groups, badges and texts. The fixture
// shares one harness and one signals object per test, while each test builds its own view, either
// before the change to see it redraw or after it to see the first drawing.
struct VaultsViewTest : ::testing::Test {
    VaultsViewTest() {
        // Whatever the harness queued while it was being built runs before the signals object is
        // made, so a test starts from a quiet queue.
        harness.queue->drain();
        signals = std::make_unique<CoordinatorSignals>(harness.coordinator, harness.queue, harness.localization);
    }
    // Runs before the members are destroyed, so monitoring ends while the signals and the harness
    // still exist.
    ~VaultsViewTest() override { harness.coordinator->stopMonitoring(); }

    ControlCenterContext context() { return {harness.coordinator, signals.get(), harness.localization}; }
    // Needed after each coordinator change that a test wants to see in the view; without it the
    // rows may still show the earlier state.
    void settle() { harness.queue->drain(); }
    ProtectionCoordinator& coordinator() { return *harness.coordinator; }
    void polish() {
        coordinator().appLanguage.set(AppLanguage::polish);
        settle();
    }
    // Ids in the order drawn, so comparing two results also checks the order of the rows.
    static std::vector<std::string> rowIDs(const VaultsView& view) {
        std::vector<std::string> ids;
        for (const VaultRow* row : view.rows()) ids.push_back(row->vaultID());
        return ids;
    }
    static std::vector<VaultCategory> groupOrder(const VaultsView& view) {
        std::vector<VaultCategory> order;
        for (const auto& group : view.shownGroups()) order.push_back(group.category);
        return order;
    }
    // Builds a vault by hand, with an id and paths the test chooses, to be set straight into the
    // coordinator's list. The mode and the owner matcher keep their defaults unless the test
    // changes them.
    ProtectedVault custom(std::string id, std::vector<std::string> paths) {
        ProtectedVault vault;
        vault.id = std::move(id);
        vault.name = "Test";
        vault.vendor = "Custom Secret Path";
        vault.category = VaultCategory::custom;
        vault.iconSymbol = "lock.doc.fill";
        vault.accentHex = "#BF5AF2";
        vault.monitoredPaths = std::move(paths);
        return vault;
    }
    void search(VaultsView& view, const QString& query) { view.searchField()->setText(query); }

    // Declared before the signals, which are built from its coordinator and queue; members are
    // destroyed in reverse, so the harness outlives them.
    testing::LiveProtectionHarness harness;
    std::unique_ptr<CoordinatorSignals> signals;
};

TEST_F(VaultsViewTest, TheSearchTrimsLowerCasesAndLooksAtEveryListedField) {
    VaultsView view(context());
    const auto all = rowIDs(view);
    ASSERT_EQ(all.size(), coordinator().vaults.get().size());
    EXPECT_EQ(groupOrder(view), (std::vector<VaultCategory>{VaultCategory::browser, VaultCategory::passwordManager,
                                                             VaultCategory::shellCredential}));
    // Kept from before the first search, to compare with the text while a search is narrowing the
    // rows.
    const QString summary = view.summaryLabel()->text();

    // Spaces and tabs trim down to an empty query, which filters nothing.
    search(view, " \t ");
    EXPECT_EQ(rowIDs(view), all);

    search(view, "  SSH ");
    const auto ssh = rowIDs(view);
    EXPECT_NE(std::find(ssh.begin(), ssh.end(), "shell.ssh"), ssh.end());
    // A row may match by its name or by one of its paths, so each hit has to show "ssh" in at
    // least one of them. The name is lower-cased first because the query "  SSH " is matched as
    // "ssh".
    for (const auto& id : ssh) {
        const auto& vault = *std::find_if(coordinator().vaults.get().begin(), coordinator().vaults.get().end(),
                                          [&](const ProtectedVault& v) { return v.id == id; });
        bool found = unicode::lowercased(vault.name).find("ssh") != std::string::npos;
        for (const auto& path : vault.monitoredPaths) found |= path.find("ssh") != std::string::npos;
        EXPECT_TRUE(found) << id;
    }
    EXPECT_EQ(view.summaryLabel()->text(), summary);  // a search never changes the summary

    // Taken from the coordinator's own list, so the expected rows follow its order and not a fixed
    // set of ids.
    const auto browsers = [&] {
        std::vector<std::string> ids;
        for (const auto& v : coordinator().vaults.get())
            if (v.category == VaultCategory::browser) ids.push_back(v.id);
        return ids;
    }();
    // The word matches the category title, which brings in the whole group whatever its vaults are
    // called.
    search(view, "browsers");
    EXPECT_EQ(rowIDs(view), browsers);
    // The start of the Polish category title finds nothing while the language is English; the same
    // query finds the browsers further down, after the switch.
    search(view, "przegl");
    EXPECT_TRUE(rowIDs(view).empty());
    // Paths are matched in the form the vault holds, with the tilde. The expanded home path of the
    // same folder finds nothing.
    search(view, "~/.aws");
    EXPECT_EQ(rowIDs(view), std::vector<std::string>{"shell.aws"});
    search(view, QString::fromStdString(harness.home.path() + "/.aws"));  // as stored only
    EXPECT_TRUE(rowIDs(view).empty());

    // With no match the groups go as well as the rows, but the tab's title stays.
    search(view, "no vault is called this");
    EXPECT_TRUE(view.rows().empty());
    EXPECT_TRUE(view.shownGroups().empty());
    EXPECT_EQ(view.titleLabel()->text(), "Your vault");

    polish();
    // The query is typed again after the language change, and now the Polish title matches. The
    // English title keeps working beside it.
    search(view, "przegl");
    EXPECT_EQ(rowIDs(view), browsers);
    search(view, "BROWSERS");  // the English title, also in Polish
    EXPECT_EQ(rowIDs(view), browsers);
    EXPECT_EQ(view.shownGroups().front().title.toUpper(), "PRZEGLĄDARKI");
    EXPECT_EQ(view.titleLabel()->text(), "Chronione sejfy");
    EXPECT_EQ(view.searchField()->placeholderText(), "Szukaj sejfów…");
    EXPECT_EQ(view.protectButton()->text(), "Chroń własny sekret");
}

TEST_F(VaultsViewTest, TheSummaryCountsActiveVaultsOfTheThreeCategoriesInBothLanguages) {
    // A separate copy of the catalogue gives the expected numbers, which holds because a fresh
    // coordinator is expected to have these vaults switched on.
    auto vaults = VaultCatalog::defaultVaults();
    VaultsView view(context());
    // Safari, Apple Notes and Messages guard nothing here.
    const auto count = [&](VaultCategory c) {
        return std::count_if(vaults.begin(), vaults.end(),
                             [&](const ProtectedVault& v) { return v.category == c && v.hasLinuxCounterpart(); });
    };
    const auto browsers = count(VaultCategory::browser);
    // Pins the catalogue's numbers, so that the sentence built below from the same counts can't
    // pass with wrong ones.
    ASSERT_EQ(browsers, 2);
    ASSERT_EQ(count(VaultCategory::passwordManager), 3);
    EXPECT_EQ(view.summaryLabel()->text().toStdString(),
              "Guarding " + std::to_string(browsers) + " browsers, " +
                  std::to_string(count(VaultCategory::passwordManager)) + " password vaults & keyrings, " +
                  std::to_string(count(VaultCategory::shellCredential)) + " shell credential stores");
    // Disabling one of the two browsers must bring the count from 2 to 1, as a disabled vault is
    // not guarded.
    coordinator().setVaultMode("browser.chrome", VaultProtectionMode::disabled);
    settle();
    EXPECT_TRUE(view.summaryLabel()->text().startsWith(QString("Guarding %1 browsers, ").arg(browsers - 1)));

    // One browser and one custom vault: the sentence says 1, 0, 0, because custom vaults belong to
    // none of the three counted categories.
    std::vector<ProtectedVault> one{vaults[1], custom("custom.aaaa0001", {"~/x"})};
    ASSERT_EQ(one.front().id, "browser.firefox");
    coordinator().vaults.set(one);
    settle();
    EXPECT_EQ(view.summaryLabel()->text(),
              "Guarding 1 browsers, 0 password vaults & keyrings, 0 shell credential stores");
    // Changes only the local copy; the view learns of it when the list is set again on the next
    // line.
    one.front().mode = VaultProtectionMode::disabled;
    coordinator().vaults.set(one);
    settle();
    EXPECT_EQ(view.summaryLabel()->text(),
              "Guarding 0 browsers, 0 password vaults & keyrings, 0 shell credential stores");
    // Called without a view, straight on a list. The nouns don't change with the number, so a
    // count of 1 keeps the plural form in both languages.
    EXPECT_EQ(VaultsView::vaultSummarySubtitle(std::vector<ProtectedVault>{vaults[1]}, ResolvedLanguage::polish),
              "Ochrona: 1 przeglądarek, 0 menedżerów haseł i baz kluczy, 0 magazynów kluczy powłoki");
    EXPECT_EQ(VaultsView::vaultSummarySubtitle(std::vector<ProtectedVault>{vaults[0]}, ResolvedLanguage::english),
              "Guarding 0 browsers, 0 password vaults & keyrings, 0 shell credential stores")
        << "Safari has no Linux counterpart";
}

TEST_F(VaultsViewTest, TheStoresOnlyMacOSHasAreBadgedAndKeepTheirRows) {
    VaultsView view(context());
    // These vaults are left out of the summary's counts but not out of the list, so each must
    // still have a row.
    for (const char* id : {"browser.safari", "pm.applenotes", "system.messages"}) {
        SCOPED_TRACE(id);
        ASSERT_NE(view.row(id), nullptr) << "still listed, with its mode and rules";
        EXPECT_EQ(view.row(id)->detectionBadge(), "Not on Linux");
        EXPECT_EQ(view.row(id)->detectionBadgeColor(), QBTheme::textMuted());
    }
    EXPECT_NE(view.row("browser.firefox")->detectionBadge(), "Not on Linux");
    polish();
    EXPECT_EQ(view.row("browser.safari")->detectionBadge(), "Niedostępne w Linuksie");
}

TEST_F(VaultsViewTest, CanaryAndCustomGroupsComeLastInCategoryOrder) {
    VaultsView view(context());
    // The custom vault is added before the canary trap is switched on, so the order checked below
    // can't come from the order of adding: the canary group has to slip in ahead of the custom
    // one.
    coordinator().addCustomVault("Prod env", "~/Projects/.env", {"node"});
    settle();
    EXPECT_EQ(groupOrder(view).back(), VaultCategory::custom);
    coordinator().setCanaryTrapEnabled(true);
    settle();
    ASSERT_TRUE(coordinator().isCanaryDeployed.get());
    auto order = groupOrder(view);
    // Guards the index size() - 2 on the next line, which would wrap round with fewer than two
    // groups.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], VaultCategory::canaryTrap);
    EXPECT_EQ(order.back(), VaultCategory::custom);
    // Compares the enumerators themselves, so the groups must follow the order in which the
    // categories are declared.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(view.shownGroups().back().count, 1);
    coordinator().addCustomVault("Second", "~/b", {});
    settle();
    EXPECT_EQ(view.shownGroups().back().count, 2);
    const auto ids = rowIDs(view);
    EXPECT_EQ(ids.back(), coordinator().vaults.get().back().id);  // below the ones added before it
}

TEST_F(VaultsViewTest, TheDetectionBadgeFollowsRealFilesAtEachRedraw) {
    VaultsView view(context());
    // Each round watches n paths that will exist and one that never does. For n = 2 the list holds
    // three paths and the badge must say 2, so it counts files found and not paths listed.
    for (size_t n : {1, 2, 5, 12, 22}) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < n; ++i) paths.push_back("~/secrets/" + std::to_string(i));
        paths.push_back("~/secrets/never-there");
        coordinator().vaults.set({custom("custom.badge001", paths)});
        settle();
        EXPECT_EQ(view.row("custom.badge001")->detectionBadge(), "Pre-guarded");
        EXPECT_EQ(view.row("custom.badge001")->detectionBadgeColor(), QBTheme::textMuted());

        // Writing files changes nothing in the coordinator, so the view is told to refresh itself
        // before the badge is read again.
        for (size_t i = 0; i < n; ++i) harness.home.writeFile("secrets/" + std::to_string(i));
        view.refresh();
        VaultRow* row = view.row("custom.badge001");
        EXPECT_EQ(row->detectionBadge(), VaultRow::detectionBadgeText(true, n, ResolvedLanguage::english));
        EXPECT_EQ(row->detectionBadgeColor(), QBTheme::good());
        // Clears the files, so that the next round, which uses the same folder, starts with
        // nothing found.
        std::filesystem::remove_all(harness.home.at("secrets"));
    }
    // Polish needs three forms: 1 takes "ścieżka", 2 and 22 take "ścieżki", 5 and 12 take
    // "ścieżek". So 12 and 22 differ though both end in 2. A detected vault with 0 paths is worded
    // as 1.
    const std::vector<std::tuple<size_t, const char*, const char*>> table{
        {1, "Detected (1 path)", "Wykryto (1 ścieżka)"},    {2, "Detected (2 paths)", "Wykryto (2 ścieżki)"},
        {5, "Detected (5 paths)", "Wykryto (5 ścieżek)"},   {12, "Detected (12 paths)", "Wykryto (12 ścieżek)"},
        {22, "Detected (22 paths)", "Wykryto (22 ścieżki)"}, {0, "Detected (1 path)", "Wykryto (1 ścieżka)"}};
    for (const auto& [n, english, polish] : table) {
        EXPECT_EQ(VaultRow::detectionBadgeText(true, n, ResolvedLanguage::english), english);
        EXPECT_EQ(VaultRow::detectionBadgeText(true, n, ResolvedLanguage::polish), polish);
    }
    EXPECT_EQ(VaultRow::detectionBadgeText(false, 0, ResolvedLanguage::polish), "Prewencyjnie");

    // An application found and no data yet: one path.
    auto app = custom("custom.app00001", {"~/no-data"});
    // The watched path "~/no-data" is never created, so the detection can come only from this
    // application path.
    app.appBundlePaths = {"~/Applications/Tool"};
    harness.home.writeFile("Applications/Tool");
    coordinator().vaults.set({app});
    settle();
    EXPECT_EQ(view.row("custom.app00001")->detectionBadge(), "Detected (1 path)");
}

TEST_F(VaultsViewTest, OwnerSummariesAccentsSecondLinesAndTheHighlight) {
    ProtectedVault teams = custom("t", {});
    // Team ids win over the executable name set below, and both are shown in sorted order, not in
    // the order given here.
    teams.ownerMatcher.allowedTeamIDs = {"6UN54H93QT", "2SB5Z68H26"};
    teams.ownerMatcher.allowedExecutableNames = {"x"};
    ProtectedVault cli = custom("c", {});
    // Four names, of which the first three in alphabetical order are shown: aws, sam and terraform
    // stay, and tofu drops out.
    cli.ownerMatcher.allowedExecutableNames = {"tofu", "aws", "terraform", "sam"};
    ProtectedVault bundle = custom("b", {});
    // Of several bundle prefixes only the first is shown.
    bundle.ownerMatcher.allowedBundleIDPrefixes = {"com.example.", "org.other."};
    ProtectedVault keyring = custom("r", {});
    // The com.apple entries are passed over when another prefix is there, which leaves
    // "gnome-keyring".
    keyring.ownerMatcher.allowedBundleIDPrefixes = {"com.apple.keychainaccess", "com.apple.secd", "gnome-keyring"};
    ProtectedVault apple = custom("a", {});
    // With nothing but com.apple entries the first of them is shown after all.
    apple.ownerMatcher.allowedBundleIDPrefixes = {"com.apple.Notes", "com.apple.notes"};
    ProtectedVault canary = custom("k", {});
    canary.category = VaultCategory::canaryTrap;
    // The same executables as the cli vault, yet the summary must name no owner: the canary
    // category decides before the matcher is looked at.
    canary.ownerMatcher = cli.ownerMatcher;
    const ProtectedVault none = custom("n", {});
    const std::vector<std::tuple<ProtectedVault, const char*, const char*>> table{
        {teams, "Team 2SB5Z68H26,6UN54H93QT", "Zespół 2SB5Z68H26,6UN54H93QT"},
        {cli, "CLI: aws, sam, terraform", "CLI: aws, sam, terraform"},
        {bundle, "com.example.", "com.example."},
        {keyring, "gnome-keyring", "gnome-keyring"},
        {apple, "com.apple.Notes", "com.apple.Notes"},
        {canary, "Zero owners (Tripwire)", "Brak właścicieli (pułapka)"},
        {none, "Signed owner only", "Tylko podpisany właściciel"}};
    for (const auto& [vault, english, polish] : table) {
        EXPECT_EQ(VaultsView::ownerSummary(vault, ResolvedLanguage::english), english) << vault.id;
        EXPECT_EQ(VaultsView::ownerSummary(vault, ResolvedLanguage::polish), polish) << vault.id;
    }

    auto purple = custom("custom.purple01", {"~/Projects/.env"});
    auto bare = custom("custom.purple02", {"~/a", "~/b"});
    // Six hex digits without the "#" still give the colour, while the five digits of the third
    // vault fall back to the theme's accent.
    bare.accentHex = "BF5AF2";
    auto five = custom("custom.purple03", {"~/c"});
    five.accentHex = "#BF5AF";
    // Set before the view is made, so this also checks that a new view draws the current list
    // without waiting for a change.
    coordinator().vaults.set({purple, bare, five});
    settle();
    VaultsView view(context());
    EXPECT_EQ(view.row("custom.purple01")->tileAccent(), QColor(0xBF, 0x5A, 0xF2));
    EXPECT_EQ(view.row("custom.purple02")->tileAccent(), QColor(0xBF, 0x5A, 0xF2));
    EXPECT_EQ(view.row("custom.purple03")->tileAccent(), QBTheme::accent());
    EXPECT_EQ(view.row("custom.purple01")->secondLine(), "Custom Secret Path · ~/Projects/.env");
    EXPECT_EQ(view.row("custom.purple02")->secondLine(), "Custom Secret Path · ~/a · ~/b");

    // No row may be highlighted until an id is set; after that, the highlight and the warning
    // badge must appear together on that one row.
    for (const VaultRow* row : view.rows()) EXPECT_FALSE(row->highlighted());
    coordinator().lastHighlightedVaultID.set("custom.purple02");
    settle();
    for (const VaultRow* row : view.rows()) {
        EXPECT_EQ(row->highlighted(), row->vaultID() == "custom.purple02");
        EXPECT_EQ(row->warningBadge().isEmpty(), row->vaultID() != "custom.purple02");
    }
    EXPECT_EQ(view.row("custom.purple02")->warningBadge(), "Attempt intercepted");
    polish();
    EXPECT_EQ(view.row("custom.purple02")->warningBadge(), "Przechwycono próbę");
    EXPECT_EQ(view.row("custom.purple01")->secondLine(), "Własna ścieżka sekretu · ~/Projects/.env");
}

TEST_F(VaultsViewTest, TheModeMenuSetsTheVaultsModeAndOnlyCustomVaultsCanBeRemoved) {
    coordinator().addCustomVault("Prod env", "~/Projects/.env", {"node"});
    settle();
    // The id is made by the coordinator, so it is read from the last vault in the list, where a
    // new one is added.
    const std::string customID = coordinator().vaults.get().back().id;
    VaultsView view(context());
    int publications = 0;
    const auto id = coordinator().vaults.subscribe([&](const std::vector<ProtectedVault>&) { ++publications; });
    // Drops any call made by subscribing itself, so only publications from here on are counted.
    publications = 0;

    VaultRow* ssh = view.row("shell.ssh");
    auto actions = ssh->modeMenu()->actions();
    ASSERT_EQ(actions.size(), 4);  // built-in: only the four modes
    // As drawn and as a screen reader reads them: the "&" is no mnemonic.
    std::vector<QString> titles;
    QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(ssh->modeMenu());
    // Without an accessible interface the loop is skipped and the titles stay empty, which fails
    // the comparison below and doesn't crash.
    for (int i = 0; menu && i < menu->childCount(); ++i) titles.push_back(menu->child(i)->text(QAccessible::Name));
    EXPECT_EQ(titles, (std::vector<QString>{"Armed (Hold & Ask)", "Strict (Auto-Stop)", "Watch Only", "Disabled"}));
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_EQ(ssh->modeLabel(), "Armed");
    EXPECT_EQ(ssh->modeDot(), QBTheme::good());
    // Picking the mode already in force is not skipped: the list is published once more, hence the
    // count of 1.
    actions[0]->trigger();  // the current mode: saved and handed on again
    EXPECT_EQ(publications, 1);
    settle();

    // Indexes follow the titles above: 0 armed, 1 strict, 2 watch only, 3 disabled. The row is
    // fetched anew around each change, so no check relies on a pointer from before a redraw.
    view.row("shell.ssh")->modeMenu()->actions()[3]->trigger();
    settle();
    ssh = view.row("shell.ssh");
    EXPECT_EQ(ssh->modeLabel(), "Off");
    EXPECT_EQ(ssh->modeDot(), QBTheme::textMuted());
    EXPECT_TRUE(ssh->modeMenu()->actions()[3]->isChecked());
    EXPECT_FALSE(ssh->modeMenu()->actions()[0]->isChecked());
    view.row("shell.ssh")->modeMenu()->actions()[1]->trigger();
    settle();
    EXPECT_EQ(view.row("shell.ssh")->modeDot(), QBTheme::critical());

    polish();
    view.row("shell.ssh")->modeMenu()->actions()[3]->trigger();
    settle();
    EXPECT_EQ(view.row("shell.ssh")->modeLabel(), "Wył.");
    EXPECT_EQ(view.row("shell.ssh")->modeMenu()->actions()[3]->text(), "Wyłączony");

    auto customActions = view.row(customID)->modeMenu()->actions();
    // Four modes, a separator and the remove action make six.
    ASSERT_EQ(customActions.size(), 6);
    EXPECT_TRUE(customActions[4]->isSeparator());
    EXPECT_EQ(customActions[5]->text(), "Usuń własny sejf");
    customActions[5]->trigger();
    settle();
    // The only custom vault is gone, so its row must disappear and the custom group with it.
    EXPECT_EQ(view.row(customID), nullptr);
    EXPECT_NE(groupOrder(view).back(), VaultCategory::custom);

    // Brings in the canary rows too, so the check that vaults other than custom ones offer just
    // the four modes covers them as well.
    coordinator().setCanaryTrapEnabled(true);
    settle();
    for (const VaultRow* row : view.rows())
        if (row->vaultID().rfind("custom.", 0) != 0) {
            EXPECT_EQ(row->modeMenu()->actions().size(), 4) << row->vaultID();
        }
    // The subscriber holds a reference to the local counter, so it has to go before this test
    // returns.
    coordinator().vaults.unsubscribe(id);
}

TEST_F(VaultsViewTest, TheSheetsFieldsAreTheTabsStateAndAddFollowsTheTrimRules) {
    VaultsView view(context());
    EXPECT_EQ(view.sheet(), nullptr);
    view.protectButton()->click();
    CustomSecretSheet* sheet = view.sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(view.showingAddCustomSheet());
    // Blocks the tab's own window while the sheet is open, but not unrelated windows.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->nameField()->text(), "");
    EXPECT_EQ(sheet->nameField()->placeholderText(), "e.g. Production .env Secrets");
    EXPECT_EQ(sheet->pathField()->text(), "~/Projects/.env");
    EXPECT_EQ(sheet->ownersField()->text(), "node, python3");
    // The path and the owners come filled in, so the empty name alone keeps the button off.
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    // Push buttons in a dialog are auto-default unless told otherwise, and Return in a field would
    // then press one.
    EXPECT_FALSE(sheet->addButton()->autoDefault());
    EXPECT_FALSE(sheet->cancelButton()->autoDefault());

    for (const char* name : {" ", " \t  "}) {
        sheet->nameField()->setText(name);
        EXPECT_FALSE(sheet->addButton()->isEnabled()) << name;
    }
    sheet->nameField()->setText("\n");  // line breaks pass the button's test
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    sheet->nameField()->setText("  Keys  ");
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    // The name is valid at this point, so a path of only spaces and tabs is enough to switch the
    // button off.
    sheet->pathField()->setText(" \t");
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    sheet->pathField()->setText("  ~/keys  ");
    sheet->ownersField()->setText("node,, python3 ,");
    // The list is split at commas and nothing else: "node,, python3 ," gives four parts, with the
    // spaces and the empty ones kept. Trimming and dropping empties shows only in the vault that
    // is added later.
    EXPECT_EQ(CustomSecretSheet::ownerList(view.customOwners()),
              (std::vector<std::string>{"node", "", " python3 ", ""}));
    // Empty text still yields one part, an empty one; adding such a vault must end in a matcher
    // with no owners.
    EXPECT_EQ(CustomSecretSheet::ownerList(""), std::vector<std::string>{""});

    // Return in a field presses nothing.
    const size_t before = coordinator().vaults.get().size();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // Delivered at once, without the event queue, so the checks can follow directly.
    QApplication::sendEvent(sheet->nameField(), &press);
    EXPECT_EQ(coordinator().vaults.get().size(), before);
    EXPECT_EQ(view.sheet(), sheet);

    sheet->cancelButton()->click();
    EXPECT_FALSE(view.showingAddCustomSheet());
    EXPECT_EQ(view.sheet(), nullptr);
    // Lets events left over from closing the sheet run before it is opened again.
    QApplication::processEvents();
    view.protectButton()->click();
    sheet = view.sheet();
    EXPECT_EQ(sheet->nameField()->text(), "  Keys  ");  // kept after Cancel
    EXPECT_EQ(sheet->pathField()->text(), "  ~/keys  ");

    sheet->addButton()->click();
    settle();
    EXPECT_EQ(view.sheet(), nullptr);
    ASSERT_EQ(coordinator().vaults.get().size(), before + 1);
    const ProtectedVault& added = coordinator().vaults.get().back();
    // The tab's fields keep their spaces, but the vault gets trimmed values: "  Keys  " becomes
    // "Keys", and the owner text becomes just node and python3.
    EXPECT_EQ(added.name, "Keys");
    EXPECT_EQ(added.monitoredPaths, std::vector<std::string>{"~/keys"});
    EXPECT_EQ(added.ownerMatcher.allowedExecutableNames, (std::set<std::string>{"node", "python3"}));
    EXPECT_EQ(added.mode, VaultProtectionMode::armedHold);
    EXPECT_EQ(view.row(added.id)->ownerText(), "CLI: node, python3");
    EXPECT_EQ(view.shownGroups().back().category, VaultCategory::custom);

    QApplication::processEvents();
    view.protectButton()->click();
    sheet = view.sheet();
    // A successful add empties only the name; the path and the owners stay as typed for the next
    // secret.
    EXPECT_EQ(sheet->nameField()->text(), "");  // emptied by the add
    EXPECT_EQ(sheet->pathField()->text(), "  ~/keys  ");
    EXPECT_EQ(sheet->ownersField()->text(), "node,, python3 ,");
    sheet->nameField()->setText("No owners");
    sheet->ownersField()->setText("");
    sheet->addButton()->click();
    settle();
    const ProtectedVault& bare = coordinator().vaults.get().back();
    // An empty owner text must leave the matcher equal to a default one, with no empty executable
    // name in it. The row then words it as "Signed owner only".
    EXPECT_EQ(bare.ownerMatcher, OwnerMatcher{});
    EXPECT_EQ(view.row(bare.id)->ownerText(), "Signed owner only");

    QApplication::processEvents();
    view.protectButton()->click();
    view.sheet()->reject();  // Escape or the window's close: as Cancel
    EXPECT_EQ(view.sheet(), nullptr);
    // The owners emptied for the previous vault are still empty, as closing this way changes none
    // of the fields.
    EXPECT_EQ(view.customOwners(), "");
}

TEST_F(VaultsViewTest, ASecretAddedFromTheSheetIsProtectedAtOnce) {
    VaultsView view(context());
    // Created before the vault is added and at the path the sheet offers by default, so typing a
    // name is enough and the new row finds the file at once.
    const std::string secret = harness.secretFile("Projects/.env", "TOKEN=1\n");
    view.protectButton()->click();
    view.sheet()->nameField()->setText("Prod env");
    view.sheet()->addButton()->click();
    settle();
    // A copy, because the id is still needed after further events have passed through the
    // coordinator.
    const ProtectedVault added = coordinator().vaults.get().back();
    EXPECT_EQ(added.monitoredPaths, std::vector<std::string>{"~/Projects/.env"});
    EXPECT_EQ(view.row(added.id)->detectionBadge(), "Detected (1 path)");

    auto cat = harness.startCat(secret);
    // The access is reported to the harness's source by hand, naming the running child, so the
    // test doesn't depend on a file watcher noticing the read.
    harness.source->report(harness.inspect(cat.pid()), secret, "VNode/libproc");
    settle();
    const auto held = harness.onlyPending();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->vaultID, added.id);
    // T is the state Linux gives a stopped process. The check asks the system about the child
    // itself, beyond the coordinator's pending entry.
    EXPECT_TRUE(test::waitForState(cat.pid(), 'T'));  // really frozen
    EXPECT_EQ(view.row(added.id)->highlighted(), true);

    coordinator().stopMonitoring();  // lets the child go
    const auto finished = cat.finish();
    ASSERT_TRUE(finished.has_value());
    // The child must finish with the whole content of the file, which shows that it was paused and
    // resumed, not killed.
    EXPECT_EQ(finished->second, "TOKEN=1\n");
}

}  // namespace
}  // namespace qb
