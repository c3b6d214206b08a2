// `trelm fleet report` on a member's machine: an optional recording of which applications
// connect where, a preview of exactly what goes out, a question, then the Guardian completes,
// seals and delivers the report.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/fleet/fleet_admin.h"
#include "cli/fleet/fleet_calls.h"
#include "coreapi/client.h"
#include "guardianapi/fleet.h"

namespace trelm::cli {

inline constexpr int kMaxReportRecordSeconds = 120;
inline constexpr std::size_t kMaxReportNoteRunes = 500;

struct fleetReportOptions {
  std::string Site;
  std::string Note;
  std::int64_t Record = 0;
  bool Yes = false;
};

struct fleetReportDeps {
  fleetClient* client = nullptr;
  std::function<base::Result<coreapi::AppTrafficResponse>()> fetch;
  std::function<void(std::chrono::nanoseconds)> sleep;
  fleetConfirm confirm;
  std::ostream* out = nullptr;
};

// Readings merged per path and application, first-seen order kept.
class recordMerge {
 public:
  void add(const std::vector<guardianapi::FleetRecordRow>& rows);
  // Largest traffic first; equal totals keep first-seen order.
  std::vector<guardianapi::FleetRecordRow> rows() const;

 private:
  std::vector<std::string> order_;
  std::map<std::string, guardianapi::FleetRecordRow> by_key_;
};

struct recording {
  std::vector<guardianapi::FleetRecordRow> rows;
  std::string gap;
  std::int64_t seconds = 0;
};

recording recordAppTraffic(const std::function<base::Result<coreapi::AppTrafficResponse>()>& fetch,
                           const std::function<void(std::chrono::nanoseconds)>& sleep, std::int64_t seconds);

std::string renderReportPreview(const guardianapi::FleetReportDraft& draft);
base::Error fleetReportSendError(const base::Error& err);
base::Status runFleetReport(const base::Context& ctx, const fleetReportDeps& deps, const fleetReportOptions& options);

}  // namespace trelm::cli
