#pragma once

#include <QWidget>

#include "models/AccessEventList.h"
#include "models/Localization.h"
#include "views/controlcenter/ControlCenterContext.h"

namespace qb {

// The inspector column's content for one event. For now it shows the event's headline.
class ForensicInspector : public QWidget {
public:
    ForensicInspector(const ControlCenterContext& context, AccessEventList::Shared event, ResolvedLanguage lang,
                      QWidget* parent = nullptr);

    const AccessEventList::Shared& event() const { return event_; }

private:
    ControlCenterContext context_;
    AccessEventList::Shared event_;
};

}  // namespace qb
