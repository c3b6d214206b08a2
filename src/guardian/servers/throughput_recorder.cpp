/*
 * Matches the peak in a Core status report to a configured server and stores it under that
 * server's name. A missing reader, report, peak or owner ends the round quietly, while a failed
 * write to the history is logged.
 */
#include "guardian/servers/throughput_recorder.h"

#include "base/log.h"
#include "base/quote.h"
#include "guardian/history/throughput_history.h"
#include "guardian/servers/server_list.h"
#include "setup/servers.h"

namespace trelm::guardian {

void RecordCoreThroughput(const std::string& config_path, const std::string& history_path,
                          const CoreStatusReader& status) {
  if (!status) return;
  const auto live = status();
  if (!live || live->PeakBPS <= 0 || base::IsZero(live->PeakAt)) return;
  auto configured = setup::ListServers(config_path);
  if (!configured) return;
  // The report carries no configured name, so the owner is found from mode, host and digest.
  const auto owner =
      RunningServerForTransport(configured->servers, live->UDPMode, live->ServerHost, live->TransportDigest);
  if (!owner) return;
  if (auto recorded = RecordThroughput(history_path, owner->name, live->PeakBPS, live->PeakAt); !recorded) {
    base::Log("guardian_throughput_record_failed server={} err={}", base::Quote(owner->name),
              recorded.error().message());
  }
}

std::function<void()> ThroughputRecorder(std::string config_path, std::string history_path, CoreStatusReader status) {
  // The closure owns its paths and reader, so it can outlive the caller's arguments.
  return [config_path = std::move(config_path), history_path = std::move(history_path), status = std::move(status)] {
    RecordCoreThroughput(config_path, history_path, status);
  };
}

}  // namespace trelm::guardian
