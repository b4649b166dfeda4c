#pragma once

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

#include "models/Localization.h"
#include "models/ProtectedVault.h"
#include "views/controlcenter/ControlCenterContext.h"

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace qb {

class CustomSecretSheet;
class PaintedButton;
class ElidedLabel;
class VaultRow;

// The Protected Vaults tab: the vault catalogue grouped by category with each vault's mode, the
// summary of what is guarded, the search, and the sheet that protects a custom secret. Built
// afresh each time its tab is selected, so its state starts from its defaults.
class VaultsView : public QWidget {
public:
    explicit VaultsView(const ControlCenterContext& context, QWidget* parent = nullptr);
    ~VaultsView() override;

    static constexpr const char* defaultCustomPath = "~/Projects/.env";
    static constexpr const char* defaultCustomOwners = "node, python3";

    // The vaults the search keeps, in the coordinator's order.
    static std::vector<ProtectedVault> filteredVaults(const std::vector<ProtectedVault>& vaults,
                                                      const std::string& searchText, ResolvedLanguage lang);
    // "Guarding 2 browsers, 3 password vaults & keyrings, 7 shell credential stores" over every
    // vault that is not disabled and can exist on Linux, whatever the search.
    static QString vaultSummarySubtitle(const std::vector<ProtectedVault>& vaults, ResolvedLanguage lang);
    // Who may read the vault: "Zero owners (Tripwire)", "Team …", "CLI: …", a bundle prefix or
    // "Signed owner only".
    static QString ownerSummary(const ProtectedVault& vault, ResolvedLanguage lang);

    // The tab's state, shared with the sheet: the fields outlive it.
    const std::string& searchText() const { return searchText_; }
    bool showingAddCustomSheet() const { return showingAddCustomSheet_; }
    const std::string& customName() const { return customName_; }
    const std::string& customPath() const { return customPath_; }
    const std::string& customOwners() const { return customOwners_; }
    void setCustomName(std::string name) { customName_ = std::move(name); }
    void setCustomPath(std::string path) { customPath_ = std::move(path); }
    void setCustomOwners(std::string owners) { customOwners_ = std::move(owners); }
    // Shows or closes the custom secret sheet.
    void setShowingAddCustomSheet(bool showing);
    // The sheet's Add: hands the fields to the coordinator, empties the name and closes the sheet.
    void addCustomVaultFromSheet();

    // Redraws everything from the coordinator, the disk and the language.
    void refresh();

    // What is on screen, for tests.
    QLabel* titleLabel() const { return title_; }
    ElidedLabel* summaryLabel() const { return summary_; }
    PaintedButton* protectButton() const { return protect_; }
    QLineEdit* searchField() const { return searchField_; }
    CustomSecretSheet* sheet() const { return sheet_; }
    struct Group {
        VaultCategory category;
        QString title;
        int count;
    };
    const std::vector<Group>& shownGroups() const { return groups_; }
    const std::vector<VaultRow*>& rows() const { return rows_; }
    VaultRow* row(const std::string& vaultID) const;

private:
    void rebuildList();
    QWidget* groupHeader(const QString& title, std::string_view symbol, int count);
    VaultRow* vaultRow(const ProtectedVault& vault);

    ControlCenterContext context_;
    ResolvedLanguage lang_ = ResolvedLanguage::english;
    std::string searchText_;
    bool showingAddCustomSheet_ = false;
    std::string customName_;
    std::string customPath_ = defaultCustomPath;
    std::string customOwners_ = defaultCustomOwners;

    QLabel* title_ = nullptr;
    ElidedLabel* summary_ = nullptr;
    PaintedButton* protect_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    CustomSecretSheet* sheet_ = nullptr;
    std::vector<Group> groups_;
    std::vector<VaultRow*> rows_;
};

}  // namespace qb
