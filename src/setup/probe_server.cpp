#include "setup/probe_server.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/strings.h"
#include "embedded/embedded.h"
#include "linkkind/kind.h"
#include "provision/provision.h"
#include "singboxout/tunnels.h"
#include "tunnel/brook.h"

namespace trelm::setup {
namespace {

constexpr auto kTick = std::chrono::milliseconds(300);

struct ProbeTunnel {
  std::shared_ptr<tunnel::Tunnel> tunnel;
  std::function<void()> cleanup;
};

singboxout::Constructor SingboxConstructor(std::string_view kind) {
  if (kind == linkkind::kVmess) return singboxout::NewVmess;
  if (kind == linkkind::kTrojan) return singboxout::NewTrojan;
  if (kind == linkkind::kReality) return singboxout::NewReality;
  if (kind == linkkind::kHysteria2) return singboxout::NewHysteria2;
  if (kind == linkkind::kShadowsocks) return singboxout::NewShadowsocks;
  return nullptr;
}

base::Result<ProbeTunnel> BuildProbeTunnel(const std::string& data_dir, const std::string& link,
                                           const std::string& probe, const ProbeExecutables& executables) {
  const std::string kind = linkkind::Kind(link);
  if (kind == linkkind::kBrook) {
    auto brook = provision::EnsureBrook({.data_dir = data_dir, .override_path = executables.brook,
                                         .carried = embedded::Brook(),
                                         .carried_version = std::string(base::TrimSpace(embedded::BrookVersion())),
                                         .download_url = "", .sha256 = ""});
    if (!brook) return base::Fail(brook.error());
    auto built = tunnel::NewBrook(*brook, link, probe, "");
    if (!built) return base::Fail(built.error());
    return ProbeTunnel{std::move(*built), [] {}};
  }
  const singboxout::Constructor construct = SingboxConstructor(kind);
  if (construct == nullptr) return base::Fail(base::Errorf("setup cannot probe this transport engine: {}", kind));
  auto singbox = provision::EnsureSingbox({.data_dir = data_dir, .override_path = executables.singbox,
                                           .carried = embedded::Singbox(),
                                           .carried_version = std::string(base::TrimSpace(embedded::SingboxVersion())),
                                           .download_url = "", .sha256 = ""});
  if (!singbox) return base::Fail(singbox.error());
  const std::string conf_path = data_dir + "/sing-box-probe.json";
  auto built = construct(*singbox, link, probe, conf_path, "");
  if (!built) return base::Fail(built.error());
  return ProbeTunnel{std::move(*built), [conf_path] { (void)::unlink(conf_path.c_str()); }};
}

// Asks for health every tick until the time-out; the time-out's message names the tunnel's
// most recent error when it has one.
base::Result<std::int64_t> WaitForHealth(tunnel::Tunnel& probe_tunnel, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto tick = std::chrono::steady_clock::now() + kTick; tick < deadline; tick += kTick) {
    std::this_thread::sleep_until(tick);
    if (probe_tunnel.Healthy()) return probe_tunnel.Stats().LatencyMS;
  }
  std::this_thread::sleep_until(deadline);
  const std::string last_error = probe_tunnel.Stats().LastError;
  const std::string waited = base::FormatDuration(timeout);
  if (last_error.empty()) {
    return base::Fail(base::Errorf("no connection within {} (check the server, the password, and your network)", waited));
  }
  return base::Fail(base::Errorf("no connection within {} (most recent error: {})", waited, last_error));
}

}  // namespace

base::Result<std::int64_t> ProbeServer(const std::string& data_dir, const std::string& link, const std::string& probe,
                                       base::Duration timeout, const ProbeExecutables& executables) {
  auto built = BuildProbeTunnel(data_dir, link, probe, executables);
  if (!built) return base::Fail(built.error());
  built->tunnel->Start();
  auto latency = WaitForHealth(*built->tunnel, timeout);
  built->tunnel->Stop();
  built->cleanup();
  return latency;
}

}  // namespace trelm::setup
