#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

#include "views/controlcenter/ControlCenterContext.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qb {

class GlassCard;
class PaintedButton;
class ElidedLabel;
class ToggleSwitch;
struct AppIdentityReport;
struct CodeSignatureSummary;
struct PersistenceWatchEntry;
enum class ResolvedLanguage;

// The Identity & Hardening tab: a scrolling column with the header and its Re-Scan button, then
// the canary, app identity, credential hardening and persistence watch cards. Its view state (the
// last harden count, the persistence list expanded) lives as long as the view; the control center
// builds a new one each time the tab is shown. Cards are rebuilt from the coordinator's published
// state whenever it or the language changes.
class HardeningAndIdentityView : public QWidget {
public:
    explicit HardeningAndIdentityView(const ControlCenterContext& context, QWidget* parent = nullptr);
    ~HardeningAndIdentityView() override;

    // Texts that the cards compose, for the language given.
    static QString digestLine(const CodeSignatureSummary& signature, ResolvedLanguage lang);  // empty without a digest
    // What verified the application: its Debian package or its signed bundle; empty unless verified.
    static QString verificationLine(const AppIdentityReport& report, ResolvedLanguage lang);
    static QString hardenedResultLine(int count, ResolvedLanguage lang);
    static QString showAllTitle(int totalCount, ResolvedLanguage lang);
    static QString baselineSummary(int totalCount, ResolvedLanguage lang);
    static QString markReviewedTitle(int changedCount, ResolvedLanguage lang);
    // Changed entries first, newest change first; the rest (and equal dates) by path; stable.
    static std::vector<PersistenceWatchEntry> sortedPersistenceEntries(std::vector<PersistenceWatchEntry> entries);
    // 10, or the number of changed entries when there are more.
    static int visiblePersistenceLimit(int changedCount);

    // View state.
    std::optional<int> lastHardenedCount() const { return lastHardenedCount_; }
    bool showAllPersistenceEntries() const { return showAllPersistenceEntries_; }

    // What is on screen, for tests. Rows are rebuilt with their card: read them afresh.
    QScrollArea* scrollArea() const { return scroll_; }
    QLabel* titleLabel() const { return title_; }
    ElidedLabel* subtitleLabel() const { return subtitle_; }
    PaintedButton* rescanButton() const { return rescan_; }
    GlassCard* canaryCard() const { return canaryCard_; }
    QLabel* canaryTitle() const { return canaryTitle_; }
    QLabel* canaryBadge() const { return canaryBadge_; }
    QLabel* canaryDescription() const { return canaryDescription_; }
    ToggleSwitch* canarySwitch() const { return canarySwitch_; }
    GlassCard* identityCard() const { return identityCard_; }
    GlassCard* hardeningCard() const { return hardeningCard_; }
    GlassCard* persistenceCard() const { return persistenceCard_; }
    // Each card's header title and the rows under it, in order, and the dividers between them.
    QLabel* cardTitle(GlassCard* card) const;
    std::vector<QWidget*> identityRows() const { return identityRows_; }
    std::vector<QWidget*> hardeningRows() const { return hardeningRows_; }
    // The kernel settings' rows after the files' (reported only: no mode, no lock).
    std::vector<QWidget*> kernelSettingRows() const { return kernelSettingRows_; }
    std::vector<QWidget*> persistenceRows() const { return persistenceRows_; }
    int identityDividerCount() const { return identityDividers_; }
    int hardeningDividerCount() const { return hardeningDividers_; }
    PaintedButton* hardenButton() const { return hardenButton_; }
    QLabel* hardenedResultLabel() const { return hardenedResult_; }  // absent before the first click
    QLabel* hardeningEmptyText() const { return hardeningEmpty_; }   // absent while rows are shown
    PaintedButton* showAllButton() const { return showAll_; }        // absent while all fit
    PaintedButton* markReviewedButton() const { return markReviewed_; }  // absent without changes
    QLabel* baselineSummaryLabel() const { return baselineSummary_; }    // absent with changes

private:
    void rebuild();
    void rebuildCanaryCard(ResolvedLanguage lang);
    void rebuildIdentityCard(ResolvedLanguage lang);
    void rebuildHardeningCard(ResolvedLanguage lang);
    void rebuildPersistenceCard(ResolvedLanguage lang);
    // A fresh content widget for the card; the old one goes once control returns to the event loop,
    // so a button of it may still be running its click.
    QVBoxLayout* freshContent(GlassCard* card, int spacing);
    GlassCard* addCard();
    QWidget* cardHeader(QWidget* content, const char* symbol, const QString& title, int spacing);
    void hardenCredentials();

    ControlCenterContext context_;
    std::optional<int> lastHardenedCount_;
    bool showAllPersistenceEntries_ = false;

    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QLabel* title_ = nullptr;
    ElidedLabel* subtitle_ = nullptr;
    PaintedButton* rescan_ = nullptr;

    GlassCard* canaryCard_ = nullptr;
    QLabel* canaryTitle_ = nullptr;
    QLabel* canaryBadge_ = nullptr;
    QLabel* canaryDescription_ = nullptr;
    ToggleSwitch* canarySwitch_ = nullptr;

    GlassCard* identityCard_ = nullptr;
    std::vector<QWidget*> identityRows_;
    int identityDividers_ = 0;

    GlassCard* hardeningCard_ = nullptr;
    PaintedButton* hardenButton_ = nullptr;
    QLabel* hardenedResult_ = nullptr;
    QLabel* hardeningEmpty_ = nullptr;
    std::vector<QWidget*> hardeningRows_;
    std::vector<QWidget*> kernelSettingRows_;
    int hardeningDividers_ = 0;

    GlassCard* persistenceCard_ = nullptr;
    PaintedButton* showAll_ = nullptr;
    PaintedButton* markReviewed_ = nullptr;
    QLabel* baselineSummary_ = nullptr;
    std::vector<QWidget*> persistenceRows_;
};

}  // namespace qb
