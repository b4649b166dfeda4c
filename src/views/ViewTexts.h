#pragma once

#include <QString>

#include "models/Localization.h"

namespace qb::ViewTexts {

// Words that several views show, kept in one place so they read the same everywhere.
QString showInFileManager(ResolvedLanguage lang);
// The login item: the tray menu's entry, the settings row's title and the popover switch's tooltip.
QString startAtLoginMenuItem(ResolvedLanguage lang);
QString startAtLoginTitle(ResolvedLanguage lang);
QString startAtLoginToolTip(ResolvedLanguage lang);

}  // namespace qb::ViewTexts
