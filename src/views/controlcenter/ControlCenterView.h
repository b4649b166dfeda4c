#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "views/controlcenter/ControlCenterContext.h"

class QMenu;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace qb {

class PaintedButton;
class PulsingStatusDot;
struct MainBundle;
struct AutoUpdateStatus;
enum class ControlCenterTab;
enum class VaultProtectionMode;
enum class ResolvedLanguage;

// The root of the control-center window: the themed background with its two glows, the top bar
// (wordmark, version, pending update, the four tabs with the held count, the status dot and the
// mode menu), a hairline and the selected tab's view. The tab's view is built afresh whenever the
// coordinator's selected tab changes, so a tab always starts from its defaults.
class ControlCenterView : public QWidget {
public:
    static constexpr int minimumWidth = 1160;
    static constexpr int minimumHeight = 640;

    explicit ControlCenterView(ControlCenterContext context, QWidget* parent = nullptr);
    // The version badge of `bundle` in place of the running application's.
    ControlCenterView(ControlCenterContext context, const MainBundle& bundle, QWidget* parent = nullptr);
    ~ControlCenterView() override;

    // "v" + short version + " (" + build + ")", each key read on its own with its default.
    static QString appVersionBadge(const MainBundle& bundle);
    // The bottom-trailing glow: critical while a process is held, else good.
    static QColor glowColor(size_t heldCount);
    static QColor statusDotColor(VaultProtectionMode mode, size_t heldCount);
    static std::optional<std::string> pendingUpdateText(const AutoUpdateStatus& status, ResolvedLanguage lang);

    // What is on screen, for the window and its tests.
    ControlCenterTab shownTab() const;
    QWidget* tabView() const { return tabView_; }
    PaintedButton* tabButton(ControlCenterTab tab) const;
    PaintedButton* pendingUpdateCapsule() const { return updateCapsule_; }
    QToolButton* modeMenuButton() const { return modeButton_; }
    QMenu* modeMenu() const { return modeMenu_; }
    PulsingStatusDot* statusDot() const { return statusDot_; }
    QLabel* versionBadge() const { return versionLabel_; }
    QColor currentGlowColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildTopBar(QVBoxLayout* root, const MainBundle& bundle);
    void refreshTopBar();
    void showSelectedTab();

    ControlCenterContext context_;
    std::array<PaintedButton*, 4> tabButtons_{};
    PaintedButton* updateCapsule_ = nullptr;
    QLabel* wordmark_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QLabel* subtitle_ = nullptr;
    PulsingStatusDot* statusDot_ = nullptr;
    QToolButton* modeButton_ = nullptr;
    QMenu* modeMenu_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QWidget* tabView_ = nullptr;
    int shownTab_ = -1;
};

}  // namespace qb
