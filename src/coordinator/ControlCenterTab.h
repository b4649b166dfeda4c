#pragma once

#include <array>
#include <string>
#include <string_view>

#include "models/Localization.h"
#include "models/RawEnum.h"

namespace qb {

// The tabs of the control-center window, in display order.
enum class ControlCenterTab { accessLog, vaults, hardening, settings };

template <>
struct EnumCases<ControlCenterTab> {
    static constexpr std::array values{ControlCenterTab::accessLog, ControlCenterTab::vaults,
                                       ControlCenterTab::hardening, ControlCenterTab::settings};
};

// The raw value is also the tab's id and its English title.
std::string_view rawValue(ControlCenterTab tab);
std::string localizedTitle(ControlCenterTab tab, ResolvedLanguage lang);
std::string_view symbolName(ControlCenterTab tab);

}  // namespace qb
