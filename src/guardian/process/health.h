// The health gate: a Core child is fit to carry the machine's traffic once its runtime state
// is complete and names the expected Core, and one TCP connection through its loopback SOCKS
// port reaches the probe target.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "coreapi/records.h"

namespace trelm::guardian {

struct HealthTarget {
  std::string Version;
  std::int64_t PID = 0;
  std::chrono::nanoseconds Timeout{0};  // 20 s when zero or negative
  bool AnyVersion = false;
};

class HealthGate {
 public:
  virtual ~HealthGate() = default;
  virtual std::pair<coreapi::RuntimeState, base::Status> Wait(const base::Context& ctx,
                                                               const HealthTarget& target) const = 0;
};

class HealthChecker final : public HealthGate {
 public:
  using FetchFunc =
      std::function<base::Result<coreapi::RuntimeState>(const base::Context&, const std::string&)>;
  // (context, the Core's runtime state, probe target).
  using ProbeFunc =
      std::function<base::Status(const base::Context&, const coreapi::RuntimeState&, const std::string&)>;

  std::string SockPath;
  std::chrono::nanoseconds PollInterval{0};
  std::string ProbeAddr;
  bool DNSInsideTUN = false;
  FetchFunc fetchRuntime;
  ProbeFunc probe;

  // The last state read and no error once healthy; else the last state read successfully
  // (zero if none) and the error.
  std::pair<coreapi::RuntimeState, base::Status> Wait(const base::Context& ctx,
                                                       const HealthTarget& target) const override;
};

base::Status ValidateRuntimeState(const HealthTarget& target, bool dns_inside_tun,
                                  const coreapi::RuntimeState& state);
base::Status ValidateRuntimeBypass(const std::vector<std::string>& bypass);
// The loopback address in canonical form joined with its port ("[::1]:1080").
base::Result<std::string> LoopbackSOCKSAddr(std::string_view addr);
// One TCP connection through the Core's SOCKS server to the target, as the user the state
// names (root reads it), closed at once.
base::Status ProbeSOCKSTransport(const base::Context& ctx, const coreapi::RuntimeState& state,
                                 const std::string& target);
base::Result<coreapi::RuntimeState> FetchRuntimeState(const base::Context& ctx, const std::string& socket);

}  // namespace trelm::guardian
