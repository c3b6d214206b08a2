// The menu's status rows (route, latency, DNS, UDP relay and a few conditional ones) with
// their marks, the compact form the menu draws, and the protection switch's subtitles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "core/client/status.h"

namespace trelm::menu {

enum class MenuRowMark { ok, bad, warn, unknown };

struct MenuRow {
  std::string label;  // the English label word; translated only by menuRowLabelText
  std::string value;  // in the display language, or verbatim from the status
  MenuRowMark mark = MenuRowMark::unknown;
  bool operator==(const MenuRow&) const = default;
};

struct MenuRowSet {
  std::vector<MenuRow> rows;
  std::int64_t anomalyCount = 0;  // rows marked bad
  bool operator==(const MenuRowSet&) const = default;
};

MenuRowSet menuRows(const std::optional<GuardianStatus>& status,
                    const std::optional<std::string>& dns, base::TimePoint now);
std::vector<MenuRow> compactMenuRows(const MenuRowSet& set);
std::string menuRowLabelText(const std::string& label);
std::optional<MenuRow> maintenanceRow(const std::optional<GuardianStatus>& status,
                                      base::TimePoint now);
std::string maintenanceHoldReasonLabel(const std::optional<std::string>& reason);
std::string offSubtitle(const std::optional<GuardianStatus>& status, base::TimePoint now);
std::optional<std::string> protectionSubtitle(const std::optional<MenuRow>& via,
                                              const std::optional<MenuRow>& route);

}  // namespace trelm::menu
