// The probe of every configured server: side by side on a few threads under one budget.
#include "guardian/servers/servers_route.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "guardian/api/replies.h"

namespace trelm::guardian {
namespace http = base::http;
using guardianapi::ProbeReport;

// Fills the Probe field of each entry in a fresh snapshot and answers with the whole list. A
// server that can't be measured gets its own error report, and the answer is still 200.
http::Response ServersRoute::Probe(std::uint32_t uid) {
  if (!options_.probe) return ErrorReply(501, "probe unavailable");
  auto list = ServersSnapshot(options_.files, options_.status, options_.clock->Now());
  if (!list) {
    base::Log("guardian_servers_read_failed path={} err={}", options_.files.config_path, list.error().message());
    return CodeReply(500, "servers_read_failed");
  }
  base::Log("guardian_server_probe_requested count={} uid={}", list->Servers.size(), uid);
  const auto deadline = options_.clock->Now() + options_.probe_budget;
  // The shared counter hands each index to exactly one worker, so entries are written without a
  // lock. The vector must not change size while the workers run.
  std::atomic<std::size_t> next{0};
  auto probe_all = [&] {
    for (std::size_t i = next++; i < list->Servers.size(); i = next++) {
      guardianapi::ServerEntry& entry = list->Servers[i];
      ProbeReport report;
      if (entry.Host.empty()) {
        report = {.Error = "no host could be parsed out of the link", .ErrorCode = "link_unparsed"};
      } else {
        // The deadline is checked only before a probe starts; one already under way isn't cut
        // short here. Servers reached after it get the same core_unreachable report as a failed
        // call.
        auto result = options_.clock->Now() < deadline
                          ? options_.probe(entry.Host, static_cast<int>(entry.Port))
                          : base::Result<coreapi::ProbeResult>(base::Fail(base::Error("the probe budget was spent")));
        if (!result) {
          base::Log("guardian_server_probe_failed host={} err={}", entry.Host, result.error().message());
          report = {.Error = "could not measure (is trelm running?)", .ErrorCode = "core_unreachable"};
        } else {
          report = {.Measured = true, .Reachable = result->Reachable, .RTTMS = result->RTTMS,
                    .Error = result->Error, .ErrorCode = result->ErrorCode};
        }
      }
      entry.Probe = std::move(report);
    }
  };
  {
    std::vector<base::Thread> workers;
    // Starts no more threads than there are servers: with the default of 8, 3 servers get 3
    // workers and 20 servers get 8. An empty list starts none.
    const std::size_t count = std::min(options_.probe_threads, list->Servers.size());
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back(probe_all);
  }
  return GuardianJSON(200, guardianapi::ToJson(*list));
}

}  // namespace trelm::guardian
