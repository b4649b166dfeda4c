#pragma once

#include <QDialog>

#include <string>
#include <string_view>
#include <vector>

#include "models/Localization.h"

class QLineEdit;
class QPushButton;

namespace qb {

class VaultsView;

// The window-modal sheet over the Protected Vaults tab that puts a file or folder under protection
// as a custom vault. Its three fields are the tab's state: every edit is written there at once, so
// the values outlive the sheet. Return in a field presses no button.
class CustomSecretSheet : public QDialog {
public:
    CustomSecretSheet(VaultsView& tab, ResolvedLanguage lang);

    // The owners field split at every ",", untrimmed: "" gives one empty piece.
    static std::vector<std::string> ownerList(std::string_view owners);
    // Add stays disabled while the name or the path holds nothing but spaces and tabs.
    static bool addDisabled(std::string_view name, std::string_view path);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* pathField() const { return path_; }
    QLineEdit* ownersField() const { return owners_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* addButton() const { return add_; }

    // Escape and closing the window end it as Cancel does, keeping the fields.
    void reject() override;

private:
    void updateAddButton();

    VaultsView& tab_;
    QLineEdit* name_ = nullptr;
    QLineEdit* path_ = nullptr;
    QLineEdit* owners_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* add_ = nullptr;
};

}  // namespace qb
