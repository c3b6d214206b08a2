/*
 * Carries out the server commands by asking the Guardian and turning its replies into text for the
 * person. Each request passes through withinDeadline, which sets the time limit and the wording
 * for its kind. The message functions only build strings from reply fields, while serverUse,
 * addServerThroughGuardian, serverRemove and serverAutoSwitch make the requests, print, and decide
 * what counts as failure. Adding a server can lead to a second request, a switch, when the current
 * server turns out to have moved.
 */
#include "cli/server/server_change.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "cli/guardian/guardian_ask.h"
#include "cli/guardian/settings_request_error.h"
#include "cli/shared/confirm_tty.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// A switch restarts the tunnel on the new server and waits for it to prove itself.
constexpr base::Duration kSwitchDeadline = 90s;
constexpr base::Duration kAddDeadline = 60s;
constexpr base::Duration kRemoveDeadline = 30s;
constexpr base::Duration kAutoSwitchDeadline = 10s;

// Shared by the messages that tell the person to reconnect, so the advice stays the same in each.
constexpr std::string_view kReconnectCommand = "trelm down && trelm up";

// One request to the Guardian under the deadline of its kind; a long one says while it waits.
template <typename T>
base::Result<T> withinDeadline(
    const base::Context& ctx, const std::string& socket, std::string what, base::Duration deadline,
    std::ostream* progress,
    const std::function<base::Result<T>(const base::Context&, const guardianapi::Client&)>& request) {
  return askGuardian<T>(
      ctx, guardianAsk{.socket = socket, .what = std::move(what), .bound = deadline, .progress = progress},
      request);
}

std::string serverLabel(std::string_view name, std::string_view host) {
  if (host.empty()) return std::string(name);
  return fmt::format("{} ({})", name, host);
}

// What is wrong with a server name the user gave, before the Guardian is asked.
std::optional<std::string> serverNameProblem(std::string_view name) {
  // The limit counts bytes, not characters: "ü" takes two in UTF-8. The message shortens the
  // quoted name but reports its full size.
  if (name.size() > config::kMaxServerNameBytes) {
    return fmt::format(
        "a server name is at most {} bytes and {} has {}; pick a shorter one with --name",
        config::kMaxServerNameBytes, base::Quote(base::CutForMessage(name)), name.size());
  }
  if (!config::ValidateServerName(name)) {
    // "servers_bad_name" must stay a code that ServerCodeSentence knows, since the result is
    // dereferenced here.
    return std::string(*guardianapi::ServerCodeSentence("servers_bad_name"));
  }
  return std::nullopt;
}

bool hasCapability(const guardianapi::Status& status, std::string_view capability) {
  return std::find(status.Capabilities.begin(), status.Capabilities.end(), capability) !=
         status.Capabilities.end();
}

}  // namespace

// Used when the switch was not applied and the reply names the server that was kept. Any outcome
// other than "rolled_back" gets the second reason, so a new outcome word needs its own case here
// if that text does not fit.
std::string switchKeptMessage(std::string_view name, std::string_view host, std::string_view outcome,
                              std::string_view kept) {
  const std::string why = outcome == "rolled_back"
                              ? "its tunnel did not come up within seconds"
                              : "the running tunnel could not start using it";
  return fmt::format(
      "nothing was switched: trelm could not reach {} ({}), so it kept {}. Your traffic still "
      "leaves through {}, and it stays your server. Check that {} runs, then try again",
      serverLabel(name, host), why, kept, kept, name);
}

// applied is looked at first, so the outcome word matters only when it is false. The words are
// compared exactly, and one that is not listed falls through to the last message, which claims
// only that the server was saved and that the switch is uncertain.
std::string switchOutcomeMessage(std::string_view name, std::string_view host, bool applied,
                                 std::string_view outcome) {
  const std::string server = serverLabel(name, host);
  if (applied) {
    return fmt::format("✓ Switched to {} and confirmed — your traffic now leaves through it.\n",
                       server);
  }
  if (outcome == "arm_failed") {
    return fmt::format(
        "✓ Saved {} as your server. No tunnel is running right now, so nothing was switched; it "
        "takes effect the next time protection is turned on (trelm up).\n",
        server);
  }
  if (outcome == "rolled_back") {
    return fmt::format(
        "✓ Saved {} as your server, but its tunnel did not come up, so trelm switched back. Your "
        "traffic still leaves from the previous server.\n",
        server);
  }
  // The one outcome below applied that says traffic already uses the new server; the open question
  // is whether it will stay there.
  if (outcome == "commit_failed") {
    return fmt::format(
        "⚠ Your traffic already leaves from {}, but trelm could not confirm the switch, so a "
        "safety timer may put it back on the previous server. To make it stick: {}\n",
        server, kReconnectCommand);
  }
  if (outcome == "rollback_failed") {
    return fmt::format(
        "⚠ Saved {} as your server. Its tunnel did not come up and trelm could not switch back, "
        "so your connection may be down right now. To recover: {}\n",
        server, kReconnectCommand);
  }
  return fmt::format(
      "✓ Saved {} as your server, but trelm could not tell whether the running tunnel switched "
      "(it is not running, or it did not answer). Check trelm status; it takes effect the next "
      "time protection starts.\n",
      server);
}

// Picks one of four sentences for a moved server, by whether it was renamed and whether it is the
// current one, or a fifth for a new server. "Moved" means the same keys at a new address.
std::string serverAddOutcome(const guardianapi::ServerListResponse& reply) {
  // Case is ignored here, so "Berlin" and "berlin" are the same server. addServerThroughGuardian
  // repeats this test to decide on the switch; the two must agree, or the text would promise a
  // move that does not follow.
  const bool is_current = base::EqualFold(reply.Added, reply.Current);
  if (!reply.Moved) {
    return fmt::format("✓ Added {0}. Switch to it with: {1}trelm server use {0}\n", reply.Added,
                       "sudo ");
  }
  // This comparison does respect case, so a change from "berlin" to "Berlin" is reported as a new
  // name.
  if (!reply.RenamedFrom.empty() && reply.RenamedFrom != reply.Added) {
    if (is_current) {
      return fmt::format(
          "✓ {} has a new address (same keys) and is now called {}; moving your traffic to it…\n",
          reply.RenamedFrom, reply.Added);
    }
    return fmt::format(
        "✓ {} has a new address (same keys) and is now called {}. It is not the server you are "
        "using now.\n",
        reply.RenamedFrom, reply.Added);
  }
  if (is_current) {
    return fmt::format("✓ {} has a new address (same keys); moving your traffic to it…\n",
                       reply.Added);
  }
  return fmt::format(
      "✓ {} has a new address (same keys). It is not the server you are using now.\n", reply.Added);
}

// For a switch request that itself failed. The address is already saved by then, so the text
// starts with that; move_recovery decides whether it promises a retry or gives the reconnect
// command.
std::string movedSwitchFailedMessage(std::string_view name, bool move_recovery,
                                     const base::Error& err) {
  if (move_recovery) {
    return fmt::format(
        "! {}'s new address is saved, but trelm could not confirm the switch ({}). trelm will "
        "retry if the tunnel stays down.\n",
        name, err.message());
  }
  return fmt::format(
      "! {}'s new address is saved, but trelm could not switch to it now ({}); reconnect to use "
      "it: {}\n",
      name, err.message(), kReconnectCommand);
}

// For a switch request that got a reply. Applied is tested before move_recovery, so a confirmed
// switch is reported as done even when recovery is on, and otherwise the outcome word stands where
// the other function puts the error.
std::string movedSwitchMessage(std::string_view name, bool move_recovery,
                               const guardianapi::ServerSwitchResponse& reply) {
  if (reply.Applied) {
    return fmt::format("✓ Your traffic now goes to {} at its new address ({}).\n", name,
                       reply.Host);
  }
  if (move_recovery) {
    return fmt::format(
        "! {}'s new address is saved, but trelm could not confirm the switch ({}). trelm will "
        "retry if the tunnel stays down.\n",
        name, reply.Outcome);
  }
  return fmt::format(
      "! {}'s new address is saved, but the running tunnel did not move to it ({}); reconnect "
      "to use it: {}\n",
      name, reply.Outcome, kReconnectCommand);
}

// Ends in one of three ways: a failed request is an error, a switch that kept the old server is an
// error too, and any other reply is printed and returns Ok, including those whose text warns of
// trouble.
base::Status serverUse(const base::Context& ctx, const std::string& socket, std::string_view name,
                       std::ostream& out) {
  const std::string wanted(base::TrimSpace(name));
  if (wanted.empty()) {
    return base::Fail(base::Error(
        "usage: trelm server use <name>   (run trelm server list first to see which ones exist)"));
  }
  auto reply = withinDeadline<guardianapi::ServerSwitchResponse>(
      ctx, socket, "switch servers", kSwitchDeadline, &out,
      [&](const base::Context& bounded, const guardianapi::Client& client) {
        return client.SwitchServer(bounded, wanted);
      });
  if (!reply) return base::Fail(settingsRequestError(reply.error()));
  // Kept must be non-empty because the message names that server as the one still in use. Without
  // it the outcome text below is used instead.
  if (!reply->Applied && !reply->Kept.empty()) {
    return base::Fail(
        base::Error(switchKeptMessage(reply->Name, reply->Host, reply->Outcome, reply->Kept)));
  }
  out << switchOutcomeMessage(reply->Name, reply->Host, reply->Applied, reply->Outcome);
  return base::Ok();
}

base::Status addServerThroughGuardian(const base::Context& ctx, const std::string& socket,
                                      std::string_view name, std::string_view link,
                                      std::string_view udp_link, std::ostream& out) {
  if (!base::TrimSpace(name).empty()) {
    // The optional holds the problem, so a value here means the name was refused. A blank name
    // skips the check and goes to the Guardian as given; the reply's Added field then tells which
    // name to print.
    if (auto valid = serverNameProblem(base::TrimSpace(name))) return base::Fail(base::Error(*valid));
  }
  auto reply = withinDeadline<guardianapi::ServerListResponse>(
      ctx, socket, "add a server", kAddDeadline, &out,
      [&](const base::Context& bounded, const guardianapi::Client& client) {
        return client.AddServerList(bounded, name, link, udp_link);
      });
  if (!reply) {
    // Tested before the general conversion so that a Guardian that cannot be reached leads to the
    // setup advice for a first server.
    if (base::As<guardianapi::UnavailableError>(reply.error()) != nullptr) {
      return base::Fail(base::Error(
          "the trelm Guardian is not running: for the first server use sudo trelm setup "
          "'<link>'"));
    }
    return base::Fail(settingsRequestError(reply.error()));
  }
  out << serverAddOutcome(*reply);
  // A new server, or a moved one that is not in use, needs no switch and ends here. Only a new
  // address for the current server goes on to the second request, which has its own 90 s limit
  // apart from the 60 s of the add.
  if (!reply->Moved || !base::EqualFold(reply->Added, reply->Current)) return base::Ok();
  auto moved = withinDeadline<guardianapi::ServerSwitchResponse>(
      ctx, socket, "switch servers", kSwitchDeadline, &out,
      [&](const base::Context& bounded, const guardianapi::Client& client) {
        return client.SwitchServer(bounded, reply->Added);
      });
  if (!moved) {
    // The add has already succeeded, so a failed switch is printed rather than returned, and the
    // command still ends with Ok.
    out << movedSwitchFailedMessage(reply->Added, reply->MoveRecovery, moved.error());
  } else {
    out << movedSwitchMessage(reply->Added, reply->MoveRecovery, *moved);
  }
  return base::Ok();
}

base::Status serverRemove(const base::Context& ctx, const std::string& socket,
                          std::string_view name, std::ostream& out) {
  const std::string wanted(base::TrimSpace(name));
  if (wanted.empty()) return base::Fail(base::Error("usage: trelm server rm <name>"));
  auto reply = withinDeadline<guardianapi::ServerListResponse>(
      ctx, socket, "remove a server", kRemoveDeadline, &out,
      [&](const base::Context& bounded, const guardianapi::Client& client) {
        return client.RemoveServer(bounded, wanted);
      });
  if (!reply) {
    const auto* http = base::As<guardianapi::HTTPError>(reply.error());
    // Status 409 is read as "this server is in use", which the person can resolve by switching
    // first. Other failures get the general wording.
    if (http != nullptr && http->Status == 409) {
      return base::Fail(base::Errorf(
          "{} is the server you are using now; switch to another one first (trelm server use "
          "<name>)",
          wanted));
    }
    return base::Fail(settingsRequestError(reply.error()));
  }
  out << fmt::format("✓ {} was removed from the list\n", wanted);
  return base::Ok();
}

// Makes two requests, each with its own 10 s limit: the first learns whether the Guardian knows
// the feature, the second reads or changes the setting. The capability is required even for
// "status". No progress stream is passed, so nothing is printed while waiting.
base::Result<autoSwitchState> applyServersAutoSwitch(const base::Context& ctx,
                                                     const std::string& socket,
                                                     std::string_view value) {
  auto status = withinDeadline<guardianapi::Status>(
      ctx, socket, "report its status", kAutoSwitchDeadline, nullptr,
      [](const base::Context& bounded, const guardianapi::Client& client) {
        return client.GetStatus(bounded);
      });
  if (!status) return base::Fail(settingsRequestError(status.error()));
  if (!hasCapability(*status, "servers_auto_switch")) {
    return base::Fail(base::Error(std::string(kGuardianOlderSentence)));
  }
  auto reply = withinDeadline<guardianapi::ServerListResponse>(
      ctx, socket, "change automatic server switching", kAutoSwitchDeadline, nullptr,
      [&](const base::Context& bounded, const guardianapi::Client& client) {
        // Anything except "status" and "on" is sent as off, so the caller must have checked the
        // value first, as serverAutoSwitch does.
        return value == "status" ? client.ListServers(bounded)
                                 : client.SetServersAutoSwitch(bounded, value == "on");
      });
  if (!reply) return base::Fail(settingsRequestError(reply.error()));
  // A reply without the AutoSwitch field counts as off.
  return autoSwitchState{.on = reply->AutoSwitch.value_or(false), .servers = reply->Servers.size()};
}

std::string autoSwitchText(const autoSwitchState& state) {
  if (!state.on) {
    return "Automatic server switching: off\n  trelm tells you when a server stops working; "
           "switching is up to you.\n";
  }
  // The extra lines are added for fewer than two servers, so an empty list gets them as well as a
  // list of one.
  constexpr std::string_view on =
      "Automatic server switching: on\n  When your current server stops working from this "
      "network for more than a minute,\n  trelm switches to another server in your list. Your "
      "public IP changes when it does.\n";
  constexpr std::string_view only_one =
      "  You have only one server, so there is nothing to switch to yet: add another one "
      "first.\n";
  // Formatted whole: g++ 12 mistakes an append to the long literal's string for an overflow.
  return fmt::format("{}{}", on, state.servers < 2 ? only_one : std::string_view());
}

// Asks first, then checks the value, then contacts the Guardian, so declining or mistyping changes
// nothing. Only "on" without yes leads to the question; "off" and "status" go straight through.
base::Status serverAutoSwitch(const base::Context& ctx, const std::string& socket,
                              std::string_view value, bool yes, confirmFunc confirm,
                              std::ostream& out) {
  if (value == "on" && !yes) {
    // Flushed so that the warning is visible before the question appears.
    out << kAutoSwitchWarning << "\n" << std::flush;
    auto answer = confirm("Turn on automatic server switching?");
    if (!answer) {
      // Having no terminal to ask on is kept apart from other failures because --yes gets past it;
      // an answer of no, by contrast, is not an error and returns Ok.
      if (base::Is(answer.error(), errCannotAsk)) {
        return base::Fail(
            base::Error("not asked (no terminal): add --yes once you have read the above"));
      }
      return base::Fail(answer.error());
    }
    if (!*answer) {
      out << "Left off.\n";
      return base::Ok();
    }
  }
  // The match is exact: "On" is not asked about above and is refused here.
  if (value != "on" && value != "off" && value != "status") {
    return base::Fail(base::Errorf("auto-switch takes on, off or status (got {})",
                                   base::Quote(base::CutForMessage(value))));
  }
  auto state = applyServersAutoSwitch(ctx, socket, value);
  if (!state) return base::Fail(state.error());
  out << autoSwitchText(*state);
  return base::Ok();
}

}  // namespace trelm::cli
