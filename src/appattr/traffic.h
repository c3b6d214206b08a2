// The applications report: connection records and per-port byte counts folded into one
// row per application on each path a connection took (tunnel, direct, blocked).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/time_text.h"

namespace trelm::appattr {

using Path = std::string;  // "tunnel", "direct" or "blocked"
inline constexpr std::string_view kPathTunnel = "tunnel";
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathBlocked = "blocked";

inline constexpr auto ReportWindow = std::chrono::seconds(60);
inline constexpr auto AppsWindowReportWindow = std::chrono::seconds(600);

struct PortKey {
  std::uint16_t Port = 0;
  bool UDP = false;

  auto operator<=>(const PortKey&) const = default;
};

struct Owner {
  std::string Name;
  std::string ExecPath;

  bool operator==(const Owner&) const = default;
};

struct ConnRecord {
  std::uint16_t SrcPort = 0;
  bool UDP = false;
  appattr::Path Path;
  std::string Source;
  std::string Rule;
  std::string Dest;
  base::TimePoint At{};
  appattr::Owner Owner;

  PortKey Key() const { return {SrcPort, UDP}; }
};

using PortBytes = std::map<PortKey, std::int64_t>;
using PortRates = std::map<PortKey, double>;
using OwnersByPort = std::map<PortKey, Owner>;

struct AggregateInput {
  std::vector<ConnRecord> Records;  // oldest first
  OwnersByPort Owners;
  PortBytes BytesUp;
  PortBytes BytesDown;
  PortRates RateUp;
  PortRates RateDown;
  bool RatesReady = false;
};

struct AppRow {
  std::string App;
  std::int64_t Conns = 0;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  std::vector<std::string> Rules;
  std::string ExecPath;
  std::optional<double> BytesUpRate;
  std::optional<double> BytesDownRate;
  std::vector<std::string> Dests;
  std::int64_t DestsMore = 0;
};

struct Group {
  appattr::Path Path;
  std::vector<AppRow> Rows;
};

struct Report {
  std::vector<Group> Groups;  // tunnel, direct, blocked
};

Report Aggregate(const AggregateInput& input);

// False only when the record is older than now minus the window.
bool InWindow(const ConnRecord& record, base::TimePoint now, std::chrono::nanoseconds window);

// Bytes per second per port between two samples; nothing for an elapsed time of 0 or less.
std::optional<PortRates> DiffPortRates(const PortBytes& previous, const PortBytes& current,
                                       std::chrono::nanoseconds elapsed);

// {"groups": [...]}, each group's "rows" null when it has none.
base::json::Object ToJson(const Report& report);

}  // namespace trelm::appattr
