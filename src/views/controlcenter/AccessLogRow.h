#pragma once

#include <QWidget>

#include "models/AccessLogGrouping.h"
#include "models/Localization.h"
#include "views/controlcenter/ControlCenterContext.h"

namespace qb {

// One row of the access-log list: a single event or a folder of routine allowed ones. For now it
// shows the event's headline (a folder: its actor title).
class AccessLogRow : public QWidget {
public:
    AccessLogRow(const ControlCenterContext& context, AccessLogDisplayItem item, ResolvedLanguage lang,
                 QWidget* parent = nullptr);

    const AccessLogDisplayItem& item() const { return item_; }

private:
    ControlCenterContext context_;
    AccessLogDisplayItem item_;
};

}  // namespace qb
