#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "models/AccessLogGrouping.h"
#include "models/Localization.h"
#include "platform/Date.h"
#include "platform/Uuid.h"
#include "views/controlcenter/ControlCenterContext.h"

namespace qb {

class PaintedButton;

// The clickable area of one row: it paints its background and, while its event is selected, the
// accent selection bar on its leading edge. An event row and a child row carry their event's id;
// a folder header carries none.
class AccessLogRowSurface : public QWidget {
public:
    AccessLogRowSurface(std::optional<Uuid> eventID, QColor background, bool selectionBar, QWidget* parent = nullptr);

    const std::optional<Uuid>& eventID() const { return eventID_; }
    // Transparent for no background.
    QColor background() const { return background_; }
    bool showsSelectionBar() const { return selectionBar_; }

    std::function<void()> onClick;
    std::function<void(const QPoint& globalPos)> onContextMenu;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::optional<Uuid> eventID_;
    QColor background_;
    bool selectionBar_;
};

// One row of the access-log list: an event row for a single event, or a folder group of routine
// allowed events (its header and, while open, one child row per event). It keeps no state: the
// list keeps it while it would be built the same, and builds it again otherwise.
class AccessLogRow : public QWidget {
public:
    // What the row reads of the list's state and what its clicks call back.
    struct Hooks {
        std::optional<Uuid> selectedEventID;  // the id of the inspector's event, if any
        bool folderOpen = false;
        std::function<void(const Uuid&)> select;
        std::function<void(const AllowedAccessGroup&, bool wasOpen)> toggleFolder;
        std::function<void(const AccessEvent&, const QPoint& globalPos)> contextMenu;
    };

    AccessLogRow(const ControlCenterContext& context, AccessLogDisplayItem item, ResolvedLanguage lang, Hooks hooks,
                 QWidget* parent = nullptr);

    const AccessLogDisplayItem& item() const { return item_; }
    // Whether a row built now for these would show what this one shows: the same events (events
    // are immutable, so the same objects), the folder as open, each event as selected or not, the
    // same language.
    bool showsSameAs(const AccessLogDisplayItem& item, bool folderOpen, const std::optional<Uuid>& selectedEventID,
                     ResolvedLanguage lang) const;
    // The event row, or the folder header.
    AccessLogRowSurface* surface() const { return surface_; }
    // The child rows of an open folder, newest first.
    const std::vector<AccessLogRowSurface*>& childRows() const { return children_; }
    // The row (event row or child row) of an event, if this row shows it.
    AccessLogRowSurface* rowForEvent(const Uuid& id) const;
    // Present while the row's event is held.
    PaintedButton* allowButton() const { return allow_; }
    PaintedButton* killButton() const { return kill_; }

    // The texts of the rows.
    static QString timeText(Date date);  // "HH:mm:ss", local time
    static QString childFileName(const std::string& touchedPath);
    static QString folderCountText(size_t count, ResolvedLanguage lang);
    static QColor rowBackground(const AccessEvent& event, bool selected);

private:
    void buildEventRow(const AccessEvent& event);
    void buildFolder(const AllowedAccessGroup& group);
    AccessLogRowSurface* childRow(const AccessEventList::Shared& event, bool isLast);
    bool isSelected(const AccessEvent& event) const;

    ControlCenterContext context_;
    AccessLogDisplayItem item_;
    ResolvedLanguage lang_;
    Hooks hooks_;
    AccessLogRowSurface* surface_ = nullptr;
    std::vector<AccessLogRowSurface*> children_;
    PaintedButton* allow_ = nullptr;
    PaintedButton* kill_ = nullptr;
};

}  // namespace qb
