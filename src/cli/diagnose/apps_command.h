// `trelm apps`: which applications sent traffic by which path, sampled from the Core's
// per-application attribution over a short window; and with --sockets one look at the
// system's socket table, through the Guardian when it can see every process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "appattr/audit.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_value.h"
#include "cli/shared/parser.h"

namespace trelm::coreapi {
struct AppTrafficResponse;
}  // namespace trelm::coreapi

namespace trelm::cli {

inline constexpr std::string_view kAppsBytesCaveat =
    "Byte counts are approximate: ports get reused, and an app listed in two sections may show "
    "all its bytes on one side.";
inline constexpr std::string_view kAppSocketsNote =
    "Right now only: a connection opened and closed between two looks is not seen. Counts of IP "
    "addresses only (no domain names, no addresses printed); nothing is sent and nothing is saved.";
inline constexpr auto kAppsDefaultWindow = std::chrono::seconds(6);
// The Core drops a subscription 30 s after the last request; a longer window asks again
// this often so that the recording goes on.
inline constexpr auto kAppsRenewEvery = std::chrono::seconds(20);

struct appsRow {
  std::string App;
  std::int64_t Conns = 0;
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;
  std::vector<std::string> Rules;

  bool operator==(const appsRow&) const = default;
};

struct appsGroup {
  std::string Path;
  std::vector<appsRow> Rows;  // written null when empty

  bool operator==(const appsGroup&) const = default;
};

struct appsReport {
  std::optional<std::vector<appsGroup>> Groups;  // null when the Core returned none
  std::string BytesCaveat;
};

using AppsFetch = std::function<base::Result<coreapi::AppTrafficResponse>()>;
// Sleeps for the duration; false when the command was interrupted first.
using AppsSleep = std::function<bool(base::Duration)>;

// Fetch, sleep for the window (6 s for zero or less), fetch again; the second reply's groups.
// Inside a window longer than the renewal interval, a fetch every 20 s keeps the
// subscription alive.
base::Result<appsReport> sampleAppTraffic(const AppsFetch& fetch, const AppsSleep& sleep,
                                          base::Duration window);

base::json::Object ToJson(const appsReport& report);
void renderAppsText(std::ostream& out, const appsReport& report, base::Duration window);

// {"source", "sockets", "note"}.
base::json::Object appSocketsJSON(const appattr::SocketAuditReport& report, std::string_view source);
void renderAppSockets(std::ostream& out, const appattr::SocketAuditReport& report, std::string_view source);

// The socket audit as the Guardian's "/v1/apps/sockets" answers it (its other members ignored).
base::Result<appattr::SocketAuditReport> parseAppSockets(std::string_view text);

struct appsDeps {
  AppsFetch fetch;
  AppsSleep sleep;
  bool root = false;
  std::function<base::Result<std::string>(const base::Context&)> guardian_sockets;
  std::function<base::Result<appattr::SocketAuditReport>()> collect;
};

appsDeps liveAppsDeps(const base::Context& ctx);
base::Status appsActionWith(Invocation& inv, const appsDeps& deps);
base::Status appsAction(Invocation& inv);

}  // namespace trelm::cli
