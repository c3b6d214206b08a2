// The sampling of `trelm apps`: subscribe, wait out the window, read what was recorded.
#include <algorithm>

#include "base/json_reader.h"
#include "cli/diagnose/apps_command.h"
#include "coreapi/client.h"

namespace trelm::cli {
namespace {

// Picks out five members and drops the rest, such as an exec_path. A row without rules leaves the
// vector empty.
base::Result<appsRow> ReadRow(const base::json::Fields& fields) {
  appsRow row;
  return base::json::Finished(
      base::json::FirstFailure({fields.Read("app", row.App), fields.Read("conns", row.Conns),
                                fields.Read("bytes_up", row.BytesUp), fields.Read("bytes_down", row.BytesDown),
                                fields.Read("rules", row.Rules)}),
      std::move(row));
}

// Null rows are accepted and leave Rows empty, while a bad row fails the group.
base::Result<appsGroup> ReadGroup(const base::json::Fields& fields) {
  appsGroup group;
  return base::json::Finished(
      base::json::FirstFailure({fields.Read("path", group.Path),
                                base::json::ReadRecords(fields, "rows", "AppRow", ReadRow, group.Rows)}),
      std::move(group));
}

// The groups of the Core's applications report, in its order; none when it sent none.
base::Result<std::optional<std::vector<appsGroup>>> GroupsOf(const nlohmann::json& report) {
  auto fields = base::json::Fields::Of(report, "Report");
  if (!fields) return base::Fail(fields.error());
  // No groups member is a success with an empty optional, which the JSON output later shows as
  // null.
  if (!fields->Has("groups")) return std::optional<std::vector<appsGroup>>();
  std::vector<appsGroup> groups;
  if (auto read = base::json::ReadRecords(*fields, "groups", "Group", ReadGroup, groups); !read) {
    return base::Fail(read.error());
  }
  return std::optional<std::vector<appsGroup>>(std::move(groups));
}

// A fetch whose reply must say it is subscribed; `lost` and `no_reason` word the refusal.
base::Result<coreapi::AppTrafficResponse> SubscribedFetch(const AppsFetch& fetch, std::string_view lost,
                                                          std::string_view no_reason) {
  // A failed fetch keeps its own error text; the two wordings apply to a reply that arrived but
  // says it is not subscribed.
  auto reply = fetch();
  if (!reply) return base::Fail(reply.error());
  if (!reply->Subscribed) {
    return base::Fail(base::Error(reply->Error.empty() ? std::string(no_reason)
                                                       : std::string(lost) + reply->Error));
  }
  return reply;
}

// Ends in a colon and a space because the Core's reason is appended directly. kExpired stands
// alone, for a refusal without a reason.
constexpr std::string_view kInterrupted = "per-app collection was interrupted: ";
constexpr std::string_view kExpired = "the subscription expired inside the sampling window, with no reason given";

}  // namespace

base::Result<appsReport> sampleAppTraffic(const AppsFetch& fetch, const AppsSleep& sleep,
                                          base::Duration window) {
  // This fetch serves to start the recording; the report in its reply is not read.
  if (auto first = SubscribedFetch(fetch, "per-app collection never started: ",
                                   "Core did not accept the subscription, and gave no reason");
      !first) {
    return base::Fail(first.error());
  }
  if (window <= base::Duration::zero()) window = kAppsDefaultWindow;
  for (base::Duration left = window; left > base::Duration::zero();) {
    const base::Duration step = std::min<base::Duration>(left, kAppsRenewEvery);
    // Subtracted before the sleep, so that `left` tells whether time remains after this step. For
    // 45 s it goes 25, 5, 0.
    left -= step;
    // An interruption is not an error: it leaves the loop, and what was recorded so far is still
    // read.
    if (!sleep(step)) break;
    // The window is over, so a renewal here would merely double the final fetch below.
    if (left <= base::Duration::zero()) break;
    if (auto renewed = SubscribedFetch(fetch, kInterrupted, kExpired); !renewed) {
      return base::Fail(renewed.error());
    }
  }
  // Still checked for the subscription, since it may have lapsed during the last step.
  auto last = SubscribedFetch(fetch, kInterrupted, kExpired);
  if (!last) return base::Fail(last.error());
  auto groups = GroupsOf(last->Report);
  if (!groups) return base::Fail(groups.error());
  return appsReport{.Groups = std::move(*groups), .BytesCaveat = std::string(kAppsBytesCaveat)};
}

}  // namespace trelm::cli
