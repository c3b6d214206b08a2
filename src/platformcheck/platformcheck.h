// Looks at the Mac for what can fight with the protection: proxy variables of the terminal,
// overlay networks, other tunnels claiming public address space, running VPN clients, local
// proxy applications with the system proxy, a connected macOS VPN service, and what a pf
// reset left behind. It only reads: commands' output, the Core's TUN name and one file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "doctor/check.h"

namespace trelm::platformcheck {

// What the checks ask of the machine; the live one runs the macOS commands at their fixed
// paths through the system-command runner (never a name looked up on the caller's PATH: the
// Guardian runs these checks as root).
struct Machine {
  // The program's combined output, trimmed; an error for a program that failed or a context
  // that ended.
  std::function<base::Result<std::string>(const base::Context&, std::string_view program,
                                          const std::vector<std::string>& args)>
      run;
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // The Core's TUN device, empty when the Core cannot be asked.
  std::function<std::string(const base::Context&)> tun_name;
  // Whether the pf token file can be examined.
  std::function<bool()> token_file_exists;
};

Machine LiveMachine();

// In order: terminal_proxy, tailscale, zerotier, tunnel_claims, warp, wireguard, openvpn,
// local_proxy, packet_tunnel, pf_reset_residue; each only when it has something to say, the
// first and the last always.
std::vector<doctor::Check> Collect(const base::Context& ctx, const Machine& machine);
std::vector<doctor::Check> Collect(const base::Context& ctx);

// Exactly the terminal proxy check; runs no command.
std::vector<doctor::Check> TerminalProxyChecks(const Machine& machine);

namespace detail {
std::string redactProxyValue(std::string_view value);
std::string truncateDetail(std::string_view text);
}  // namespace detail

}  // namespace trelm::platformcheck
