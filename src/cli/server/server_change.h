// The changes of `trelm server`: switching, adding, removing and automatic switching, each a
// request to the Guardian on `socket` (it owns the configuration while it runs) under the
// deadline of its kind, and the sentence for what the Guardian answered.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "guardianapi/requests.h"

namespace trelm::cli {

// What a switch reply means for the user's traffic.
std::string switchOutcomeMessage(std::string_view name, std::string_view host, bool applied,
                                 std::string_view outcome);

// The failure of a switch that did not take, when the Guardian kept `kept` as the server.
std::string switchKeptMessage(std::string_view name, std::string_view host, std::string_view outcome,
                              std::string_view kept);

// The first line after an add: a new server, or a known one with a new address.
std::string serverAddOutcome(const guardianapi::ServerListResponse& reply);

// The line after the switch that follows a move of the current server.
std::string movedSwitchFailedMessage(std::string_view name, bool move_recovery,
                                     const base::Error& err);
std::string movedSwitchMessage(std::string_view name, bool move_recovery,
                               const guardianapi::ServerSwitchResponse& reply);

base::Status serverUse(const base::Context& ctx, const std::string& socket, std::string_view name,
                       std::ostream& out);

// Adds through the Guardian and, when the current server moved, follows it at once.
base::Status addServerThroughGuardian(const base::Context& ctx, const std::string& socket,
                                      std::string_view name, std::string_view link,
                                      std::string_view udp_link, std::ostream& out);

base::Status serverRemove(const base::Context& ctx, const std::string& socket,
                          std::string_view name, std::ostream& out);

struct autoSwitchState {
  bool on = false;
  std::size_t servers = 0;
};

inline constexpr std::string_view kAutoSwitchWarning =
    "Switching servers changes your public IP address.\n"
    "Banks, payment services, streaming sites and AI accounts (ChatGPT, Claude and others)\n"
    "may notice the change: they can ask you to sign in or verify again, and some may flag\n"
    "the account.\n"
    "\n"
    "trelm switches only when your current server stops working from this network for more\n"
    "than a minute (never when your own network is down), never switches back on its own,\n"
    "and tells you each time it does.\n";

// value: "on", "off" or "status".
base::Result<autoSwitchState> applyServersAutoSwitch(const base::Context& ctx,
                                                     const std::string& socket,
                                                     std::string_view value);
std::string autoSwitchText(const autoSwitchState& state);

// A question function: (question) -> yes, or why it could not ask.
using confirmFunc = std::function<base::Result<bool>(std::string_view)>;

// The whole of `server auto-switch` after its flags were read.
base::Status serverAutoSwitch(const base::Context& ctx, const std::string& socket,
                              std::string_view value, bool yes, confirmFunc confirm,
                              std::ostream& out);

}  // namespace trelm::cli
