// The Core's run options, one field per flag of the `run` command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor {

// (link, recovery identifier, private HTTP listener wanted) -> a tunnel, not yet started.
using TunnelBuildFn = std::function<base::Result<std::shared_ptr<tunnel::Tunnel>>(
    const std::string& link, const std::string& recovery_id, bool want_http)>;

struct Options {
  std::string TunName = "trelm0";
  std::string TunAddr = "198.51.100.1/30";
  std::uint32_t MTU = 1500;
  std::string BrookBin;
  std::string ChinaDomainPath;
  std::string ChinaCIDRPath;
  std::string Probe = "1.1.1.1:443";
  // Zero or less: 20 s.
  base::Duration HealthTimeout = std::chrono::seconds(20);
  // Above zero: the Core restores everything and stops itself that long after start.
  base::Duration Deadman{0};
  bool Global = false;
  std::string DNSListen;
  std::string ConfigPath = "/etc/trelm/config.yaml";
  bool NoHijack = false;
  // "on" (also when empty), "dry-run"; anything else is off.
  std::string PFReset = "on";
  // The program's build version, reported in the runtime state.
  std::string Version;
  // How long an armed change waits for its commit; zero or less: 240 s. Only end-to-end
  // tests shorten it (TRELM_CONFIRM_WINDOW), so that a deadline rollback takes seconds.
  base::Duration ConfirmWindow{0};
  // Replaces the built-in tunnel builder when set; the command line never sets it.
  TunnelBuildFn BuildTunnel;
};

}  // namespace trelm::supervisor
