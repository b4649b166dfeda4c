#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Uuid.h"
#include "views/controlcenter/ControlCenterContext.h"

class QLabel;
class QMenu;
class QToolButton;
class QVBoxLayout;

namespace qb {

class ElidedLabel;
class LocalizationManager;
class PaintedButton;
class VerdictChip;
class ViewRefresh;
struct AutoUpdateStatus;
struct AccessEvent;
class AccessLogDisplayItem;
enum class ControlCenterTab;
enum class VaultProtectionMode;
enum class ResolvedLanguage;

// One clickable figure of the popover's tile row: the value over its caption on a glass card.
class StatTile : public QAbstractButton {
public:
    StatTile(QString value, QString caption, QColor tint, QWidget* parent = nullptr);
    QString value() const { return value_; }
    QString caption() const { return caption_; }
    QColor tint() const { return tint_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString value_;
    QString caption_;
    QColor tint_;
};

// A row of the popover's live log, clickable over its whole rectangle. It is filled in place with
// the item it shows, so a stream of new events builds no widgets: an event row shows its time,
// process, vault and verdict, a folder row its time, folder symbol, process, count and "allowed".
class TrayLogRow : public QAbstractButton {
public:
    TrayLogRow(std::shared_ptr<LocalizationManager> l10n, QWidget* parent = nullptr);
    void fill(const AccessLogDisplayItem& item, ResolvedLanguage lang);
    // The event a click focuses: the single event, or the folder's newest.
    const Uuid& eventID() const { return eventID_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override {}

private:
    ElidedLabel* time_ = nullptr;
    QLabel* folder_ = nullptr;
    ElidedLabel* name_ = nullptr;
    ElidedLabel* vault_ = nullptr;
    PaintedButton* count_ = nullptr;
    VerdictChip* chip_ = nullptr;
    Uuid eventID_;
};

// The tray's panel, 500 wide: the status header with the mode menu, the update banner, the newest
// held process with its quick verdicts, three stat tiles, the six newest log rows and the footer.
// It keeps no state but what each part was built from: a change of the coordinator or the language
// builds again the parts whose content changed (a new log row refills the log's rows, not the
// header and its menu), while it is on screen at most four times a second, and once when it is
// shown after changes.
class TrayPopoverView : public QWidget {
public:
    static constexpr int width = 500;
    static constexpr size_t maxLogRows = 6;
    enum class Banner { none, updateReady, updateErrorRecovery };

    TrayPopoverView(ControlCenterContext context, std::function<void(ControlCenterTab)> onOpenControlCenter,
                    std::function<void()> onQuit, QWidget* parent = nullptr);
    ~TrayPopoverView() override;

    static QColor statusTint(VaultProtectionMode mode, size_t heldCount);
    static std::string statusHeadline(VaultProtectionMode mode, size_t heldCount, ResolvedLanguage lang);
    // Which banner a status shows: the recovery banner only while a verified update is staged.
    static Banner bannerFor(const AutoUpdateStatus& status, bool hasStagedVerifiedUpdate);

    // Brought up to the coordinator's current state: each part whose content changed is built anew.
    void rebuild();
    // Rebuilt now when a change has not been shown yet.
    void bringUpToDate();

    // What is on screen, for the host and the tests.
    ElidedLabel* headlineLabel() const { return headline_; }
    QToolButton* modeMenuButton() const { return modeButton_; }
    QMenu* modeMenu() const { return modeMenu_; }
    Banner shownBanner() const { return banner_; }
    QWidget* bannerWidget() const { return bannerWidget_; }
    QWidget* heldCard() const { return heldCard_; }
    QLabel* heldTitleLabel() const { return heldTitle_; }
    QLabel* heldSentenceLabel() const { return heldSentence_; }
    PaintedButton* allowOnceButton() const { return allowOnce_; }
    PaintedButton* denyAndKillButton() const { return denyAndKill_; }
    PaintedButton* inspectButton() const { return inspect_; }
    const std::vector<StatTile*>& tiles() const { return tiles_; }
    const std::vector<TrayLogRow*>& logRows() const { return rows_; }
    QLabel* logSizeNote() const { return logNote_; }
    QWidget* emptyLogCard() const { return emptyCard_; }
    PaintedButton* controlCenterButton() const { return controlCenter_; }
    PaintedButton* selfTestButton() const { return selfTest_; }
    PaintedButton* autostartButton() const { return autostart_; }
    PaintedButton* quitButton() const { return quit_; }
    // Banner buttons, null while not shown.
    QAbstractButton* installButton() const { return install_; }
    QAbstractButton* revealButton() const { return reveal_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AutoUpdateStatus autoUpdateStatus() const;
    bool hasStagedVerifiedUpdate() const;
    void installStagedUpdate();
    void revealStagedUpdate();
    QWidget* buildHeader(ResolvedLanguage lang);
    QWidget* updateReadyBanner(const std::string& version, ResolvedLanguage lang);
    QWidget* updateErrorRecoveryBanner(const std::string& message, ResolvedLanguage lang);
    StatTile* statTile(const QString& value, const QString& label, const QColor& tint, std::function<void()> action);
    QWidget* buildHeldCard(ResolvedLanguage lang);
    // The log's card with one empty row per item; fillLiveLog() then shows the items in it.
    QWidget* buildLiveLog(ResolvedLanguage lang, size_t rowCount);
    void fillLiveLog(ResolvedLanguage lang, const std::vector<AccessLogDisplayItem>& items);
    QWidget* buildFooter(ResolvedLanguage lang);
    void focusAndOpenLog(const Uuid& eventID);

    // The parts in their order on screen, each with the key of what it was built from.
    enum class Part { header, banner, held, tiles, log, hairline, footer };
    static constexpr size_t partCount = 7;
    struct BuiltPart {
        QWidget* widget = nullptr;  // null for a part that shows nothing now
        std::optional<std::string> key;
    };
    // Builds the part again unless it was built from the same key.
    void place(Part part, std::string key, const std::function<QWidget*()>& build);
    void forgetPointers(Part part);

    ControlCenterContext context_;
    std::function<void(ControlCenterTab)> onOpenControlCenter_;
    std::function<void()> onQuit_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    std::array<BuiltPart, partCount> parts_;
    ViewRefresh* refresh_ = nullptr;

    ElidedLabel* headline_ = nullptr;
    QToolButton* modeButton_ = nullptr;
    QMenu* modeMenu_ = nullptr;
    Banner banner_ = Banner::none;
    QWidget* bannerWidget_ = nullptr;
    QWidget* heldCard_ = nullptr;
    QLabel* heldTitle_ = nullptr;
    QLabel* heldSentence_ = nullptr;
    PaintedButton* allowOnce_ = nullptr;
    PaintedButton* denyAndKill_ = nullptr;
    PaintedButton* inspect_ = nullptr;
    std::vector<StatTile*> tiles_;
    std::vector<TrayLogRow*> rows_;
    QLabel* logNote_ = nullptr;
    QWidget* emptyCard_ = nullptr;
    PaintedButton* controlCenter_ = nullptr;
    PaintedButton* selfTest_ = nullptr;
    PaintedButton* autostart_ = nullptr;
    PaintedButton* quit_ = nullptr;
    QAbstractButton* install_ = nullptr;
    QAbstractButton* reveal_ = nullptr;
};

}  // namespace qb
