#pragma once

#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/AccessLogGrouping.h"
#include "models/Localization.h"
#include "views/controlcenter/ControlCenterContext.h"
#include "views/controlcenter/accesslog/LiveAccessLogModel.h"

class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;
class QVBoxLayout;

namespace qb {

class AccessLogRow;
class ForensicInspector;
class GlassCard;
class PaintedButton;
class ElidedLabel;

// The Access Log tab: the header with today's held and stopped count and the simulation button,
// the search field, the filter chips and the toolbar (grouping, Collapse All, Export JSON, Clear),
// and the list beside the inspector of the selected event. Its view state lives as long as the
// view; the control center builds a new one each time the tab is shown.
class LiveAccessLogView : public QWidget {
public:
    explicit LiveAccessLogView(const ControlCenterContext& context, QWidget* parent = nullptr);
    ~LiveAccessLogView() override;

    // "3 unauthorized attempts held or stopped today · …", Polish with its plural forms.
    static QString headerSentence(int count, ResolvedLanguage lang);
    static constexpr const char* defaultExportFileName = "quellbarrow-access-log.json";
    static constexpr int inspectorWidth = 380;

    const LiveAccessLogState& state() const { return state_; }
    // The derived lists of the view state as it is now.
    LiveAccessLogModel model() const;

    // What is on screen, for tests.
    QLineEdit* searchField() const { return searchField_; }
    PaintedButton* clearSearchButton() const { return clearSearch_; }
    PaintedButton* filterChip(LogFilterKind kind) const { return chips_[size_t(kind)]; }
    PaintedButton* simulateButton() const { return simulate_; }
    PaintedButton* groupingToggle() const { return groupingToggle_; }
    PaintedButton* collapseAllButton() const { return collapseAll_; }
    PaintedButton* exportButton() const { return export_; }
    PaintedButton* clearButton() const { return clear_; }
    PaintedButton* runSimulationButton() const { return runSimulation_; }
    ElidedLabel* headerSentenceLabel() const { return headerSentence_; }
    QWidget* placeholder() const { return placeholder_; }
    GlassCard* inspectorColumn() const { return inspectorCard_; }
    // The rows built so far (built as they scroll into view) and the number of list items.
    std::vector<QWidget*> builtRows() const { return rows_; }
    size_t itemCount() const { return items_.size(); }
    int dividerCount() const { return int(dividersShown_); }

    ForensicInspector* inspector() const;
    QScrollArea* listScrollArea() const { return listScroll_; }

    // Row hooks for the rows and the inspector: they change the view state and redraw.
    void setExpandedFolderIDs(std::set<std::string> ids);
    void setSelectedEventID(std::optional<Uuid> id);

    // Makes a logged event visible despite the search and chip, opens the folder that hides it,
    // selects it and, 0.05 s later, scrolls its row to the middle of the list. An id that is not
    // in the log changes nothing.
    void applyFocusAndScroll(const Uuid& id);
    // The only write to the clipboard (never read): the text, and the confirmation shown on the
    // inspector's header button for 1.6 s unless a newer copy replaced it.
    void copyToPasteboard(const QString& text, const QString& feedback);
    // The row menu of an event: the forensic summary, the touched path, the command line when there
    // are arguments, and the raw JSON after a separator when the event encodes.
    std::unique_ptr<QMenu> eventContextMenu(const AccessEvent& event);

    // How the view runs its delayed steps (the scroll and the end of a copy confirmation); tests
    // replace it to run them in order without waiting.
    using Scheduler = std::function<void(int milliseconds, std::function<void()> step)>;
    void setScheduler(Scheduler scheduler) { schedule_ = std::move(scheduler); }

private:
    void buildHeader(QVBoxLayout* root);
    void buildFilterBar(QVBoxLayout* root);
    void buildColumns(QVBoxLayout* root);
    void refresh();
    void rebuildList();
    void buildMoreRows();
    AccessLogRow* rowFor(size_t index);
    QWidget* nextDivider();
    void rebuildInspector(AccessEventList::Shared selected);
    void toggleGrouping();
    void collapseAll();
    void clearLog();
    void exportJSON();
    void focusedEventChanged();
    void scrollToEvent(const Uuid& id);
    void selectRow(const Uuid& id);
    void toggleFolder(const AllowedAccessGroup& group, bool wasOpen);
    void showContextMenu(const AccessEvent& event, const QPoint& globalPos);
    void retire(QWidget* widget);

    ControlCenterContext context_;
    LiveAccessLogState state_;
    ResolvedLanguage lang_ = ResolvedLanguage::english;

    QLabel* title_ = nullptr;
    ElidedLabel* headerSentence_ = nullptr;
    PaintedButton* simulate_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    PaintedButton* clearSearch_ = nullptr;
    std::array<PaintedButton*, 6> chips_{};
    PaintedButton* groupingToggle_ = nullptr;
    PaintedButton* collapseAll_ = nullptr;
    PaintedButton* export_ = nullptr;
    PaintedButton* clear_ = nullptr;

    GlassCard* listCard_ = nullptr;
    QScrollArea* listScroll_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QLabel* placeholderTitle_ = nullptr;
    QLabel* placeholderText_ = nullptr;
    PaintedButton* runSimulation_ = nullptr;
    GlassCard* inspectorCard_ = nullptr;
    QScrollArea* inspectorScroll_ = nullptr;

    std::vector<AccessLogDisplayItem> items_;
    std::vector<QWidget*> rows_;
    // The rows of the last build while the list is built again: each is kept where its item would
    // be built the same, so a new event costs its own rows, not the whole list.
    std::unordered_map<std::string, AccessLogRow*> reusable_;
    std::vector<QWidget*> dividers_;  // the first dividersShown_ are in the list
    size_t dividersShown_ = 0;
    std::optional<Uuid> rowSelectedID_;  // the selected event when the rows were built
    std::optional<Uuid> lastFocusedID_;
    bool scrollToTop_ = false;  // for the next list rebuild only
    Scheduler schedule_;
};

}  // namespace qb
