#pragma once

#include <array>
#include <string_view>

#include "models/RawEnum.h"

namespace qb {

// The tabs of the control-center window, in display order.
enum class ControlCenterTab { accessLog, vaults, hardening, settings };

template <>
struct EnumCases<ControlCenterTab> {
    static constexpr std::array values{ControlCenterTab::accessLog, ControlCenterTab::vaults,
                                       ControlCenterTab::hardening, ControlCenterTab::settings};
};

std::string_view rawValue(ControlCenterTab tab);

}  // namespace qb
