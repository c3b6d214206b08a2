// The status each member device writes after a pull: its version, tunnel health, server in
// use, applied manifest and last failure, sealed with the member key under the device's own
// blob identifier, so that each report replaces the previous one.
#include <chrono>

#include "base/log.h"
#include "fleet/keys.h"
#include "fleet/seal.h"
#include "guardian/fleet/manifest_puller.h"
#include "guardian/match/running_server.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusBudget = 30s;

}  // namespace

fleet::DeviceStatus buildDeviceStatus(const memberState& state, const coreapi::RuntimeState& runtime,
                                      const std::string& server, std::int64_t at, const std::string& version) {
  return {.device = state.device,
          .member = state.member,
          .name = "",
          .platform = "darwin",
          .version = version,
          .healthy = runtime.TunnelHealthy,
          .server = server,
          .applied = state.applied_version,
          .last_code = !state.last_rejected.empty() ? state.last_rejected : state.last_error,
          .cred_id = state.cred_id,
          .at = at};
}

std::string statusServerName(const std::string& config_path, const coreapi::RuntimeState& runtime) {
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return "";
  auto config = config::Parse(*bytes, config_path);
  if (!config) return "";
  auto running = RunningServerForTransport(config->servers, config->udp.mode, runtime.ServerHost,
                                           runtime.TransportDigest);
  return running ? running->name : "";
}

void fleetPuller::reportAfterPull(const base::Context& ctx) {
  if (!status) return;
  auto updated = updateMemberState(configPath, ensureDeviceID);
  // An identifier that could not be saved would be replaced by the next pull, leaving this
  // status behind as a device that does not exist.
  if (!updated || updated->state.device.empty() || !updated->saved) return;
  if (!isProtected || !isProtected()) return;
  if (auto sent = reportStatus(ctx, updated->state); !sent) {
    base::Log("guardian_fleet_status_write_failed err={}", sent.error().message());
    return;
  }
  flushFleetOutbox(ctx, configPath, status->put, updated->state.key);
}

base::Status fleetPuller::reportStatus(const base::Context& ctx, const memberState& state) {
  auto [status_ctx, cancel] = base::WithTimeout(ctx, kStatusBudget);
  auto runtime = status->runtime(status_ctx);
  if (!runtime) {
    cancel();
    return base::Fail(runtime.error());
  }
  const std::string server = statusServerName(configPath, *runtime);
  const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(now->Now().time_since_epoch()).count();
  fleet::DeviceStatus record = buildDeviceStatus(state, *runtime, server, at, version);
  if (status->deviceName) record.name = status->deviceName();
  const std::string id = fleet::StatusPrefix(state.key) + state.device;
  auto sealed = fleet::SealReport(id, record, state.key);
  if (!sealed) {
    cancel();
    return base::Fail(sealed.error());
  }
  auto put = status->put(status_ctx, id, *sealed);
  cancel();
  return put;
}

}  // namespace trelm::guardian
