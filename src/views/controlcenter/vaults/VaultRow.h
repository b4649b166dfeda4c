#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "models/Localization.h"
#include "models/ProtectedVault.h"
#include "views/controlcenter/ControlCenterContext.h"

class QMenu;
class QToolButton;

namespace qb {

// One vault of the Protected Vaults tab: its tile, name, detection badge, the warning badge of the
// latest intercepted access, vendor and paths, owner summary and the menu of its own mode. Holds
// no state: the tab builds it again at each redraw, so the badge follows the disk then.
class VaultRow : public QWidget {
public:
    VaultRow(const ControlCenterContext& context, const ProtectedVault& vault, ResolvedLanguage lang,
             QWidget* parent = nullptr);

    // "Pre-guarded", or "Detected (n paths)" with n at least 1 (Polish with its plural forms).
    static QString detectionBadgeText(bool installed, size_t existingCount, ResolvedLanguage lang);
    // The vendor, then each monitored path as stored, joined with " · ".
    static QString secondLineText(const ProtectedVault& vault, ResolvedLanguage lang);
    static QColor modeDotColor(VaultProtectionMode mode);

    // What is on screen, for tests.
    const std::string& vaultID() const { return vaultID_; }
    QColor tileAccent() const { return tileAccent_; }
    bool highlighted() const { return highlighted_; }
    QString nameText() const { return name_; }
    QString detectionBadge() const { return detection_; }
    QColor detectionBadgeColor() const { return detectionColor_; }
    // "Attempt intercepted", shown only while highlighted.
    QString warningBadge() const { return warning_; }
    QString secondLine() const { return secondLine_; }
    QString ownerText() const { return owners_; }
    QString modeLabel() const { return modeLabel_; }
    QColor modeDot() const { return modeDot_; }
    QMenu* modeMenu() const { return menu_; }
    QToolButton* modeButton() const { return modeButton_; }

private:
    ControlCenterContext context_;
    std::string vaultID_;
    QColor tileAccent_;
    bool highlighted_ = false;
    QColor modeDot_;
    QString name_;
    QString detection_;
    QColor detectionColor_;
    QString warning_;
    QString secondLine_;
    QString owners_;
    QString modeLabel_;
    QToolButton* modeButton_ = nullptr;
    QMenu* menu_ = nullptr;
};

}  // namespace qb
