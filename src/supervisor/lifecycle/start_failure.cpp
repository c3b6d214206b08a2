/*
 * Turns the error of a failed start into a short stable code. A failing step tags its error
 * through taggedStartFailure, as ReadConfigFile does here, which hangs a sentinel into the error's
 * chain. StartFailureCode later goes through the sentinel table from the top and returns the code
 * of the first one the chain contains.
 */
#include "supervisor/lifecycle/start_failure.h"

#include <array>

#include "base/file.h"

namespace trelm::supervisor {

std::span<const StartFailureSentinel> startFailureSentinels() {
  static const std::array<StartFailureSentinel, 11> table = {{
      {&ErrTunnelUnreachable, "tunnel_unreachable"},
      {&ErrTunnelHandshakeFailed, "tunnel_handshake_failed"},
      {&ErrTunnelLocalRoute, "tunnel_local_route"},
      {&ErrTunnelUndeterminedUDPTransport, "tunnel_unhealthy_undetermined_udp_transport"},
      {&ErrTunnelUndeterminedLocalDial, "tunnel_unhealthy_undetermined_local_dial"},
      {&ErrTunnelUnhealthy, "tunnel_unhealthy_undetermined"},
      {&ErrTUNOpen, "tun_open_failed"},
      {&ErrHijack, "hijack_failed"},
      {&ErrProvision, "provision_failed"},
      {&ErrConfig, "config_unusable"},
      {&ErrConfigUnreadable, "config_unreadable"},
  }};
  // The array is static, so the returned span stays valid after the call.
  return table;
}

std::string StartFailureCode(const base::Error& err) {
  for (const auto& entry : startFailureSentinels()) {
    if (base::Is(err, *entry.sentinel)) return std::string(entry.code);
  }
  return "other";
}

base::Error taggedStartFailure(base::Error err, const base::Sentinel& sentinel) {
  base::Error tagged(err.message());
  // The text was taken above, before this move empties err. The two causes let base::Is find the
  // old chain as well as the sentinel.
  tagged.WithCause(std::move(err));
  tagged.WithCause(base::Error(sentinel));
  return tagged;
}

base::Result<std::string> ReadConfigFile(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    return base::Fail(
        taggedStartFailure(base::Errorf("reading the config {}: {}", path, bytes.error()),
                           ErrConfigUnreadable));
  }
  return std::move(*bytes);
}

}  // namespace trelm::supervisor
