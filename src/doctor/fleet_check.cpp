/*
 * Turns what is known about sharing trelm between machines into at most one "fleet" line.
 * FleetCheck settles a failed lookup and plain membership first, then leaves the rest to
 * AdminCheck, which sorts pending servers into those that will be retried and those that are
 * stuck. FleetPendingReason supplies the explanation and remedy for a stuck one, and can also be
 * called on its own.
 */
#include "doctor/fleet_check.h"

#include <string>
#include <vector>

#include "base/strings.h"

namespace trelm::doctor {
namespace {

constexpr std::string_view kUnreachable = "its store does not answer through the tunnel (usually it is not turned on)";

// An empty code and a busy core both count as still on the way, so neither raises a warning.
bool Waiting(const PendingServer& server) { return server.Code.empty() || server.Code == "fleet_push_core_busy"; }

std::string NamesOf(const std::vector<const PendingServer*>& servers) {
  std::vector<std::string> names;
  for (const PendingServer* server : servers) names.push_back(server->Name);
  return base::JoinStrings(names, ", ");
}

// One stuck server is enough for a warning, and servers still waiting are then left out of the
// message. The lists hold pointers into fact.Pending, so fact must outlive them.
Check AdminCheck(const FleetFact& fact) {
  std::vector<const PendingServer*> waiting;
  std::vector<const PendingServer*> blocked;
  for (const PendingServer& server : fact.Pending) (Waiting(server) ? waiting : blocked).push_back(&server);
  if (!blocked.empty()) {
    // Only the first stuck server is explained, so its name is added in brackets: osaka and kyoto
    // stuck gives "osaka, kyoto: <reason> (osaka)".
    auto [why, fix] = FleetPendingReason(*blocked.front());
    return Line("fleet", kWarn,
                Say("the latest servers and rules have not reached {0}: {1} ({2})", NamesOf(blocked), std::move(why),
                    blocked.front()->Name),
                fix);
  }
  if (!waiting.empty()) {
    return Line("fleet", kOK,
                Say("the latest servers and rules are on their way to {0}; trelm retries every 10 minutes",
                    NamesOf(waiting)),
                {});
  }
  return Line("fleet", kOK, Say("all {0} of your shared servers have the latest servers and rules", fact.Servers), {});
}

}  // namespace

std::pair<Phrase, Phrase> FleetPendingReason(const PendingServer& server) {
  const std::string& code = server.Code;
  if (code.empty()) return {};
  if (code == "fleet_push_core_busy") {
    return {Say("trelm was busy with another change"), Say("it retries in about 30 seconds")};
  }
  // Must come before the plain unreachable case, which matches the same code and would hide the
  // ssh command.
  if (code == "fleet_push_unreachable" && !server.SSH.empty()) {
    return {Say(std::string(kUnreachable)),
            Say("trelm fleet server add {0} --ssh {1} (turns it on over ssh), or on that server: sudo trelm server "
                "enable-sync",
                server.Name, server.SSH)};
  }
  if (code == "fleet_push_unreachable") {
    return {Say(std::string(kUnreachable)), Say("on that server: sudo trelm server enable-sync")};
  }
  if (code == "fleet_push_core_too_old") {
    return {Say("this machine's trelm core is too old to push through it"),
            Say("restart trelm (trelm down && trelm up) or update it")};
  }
  if (code == "fleet_push_store_refused") {
    return {Say("its store refused the update"), Say("update trelm on that server (trelm update)")};
  }
  if (code == "fleet_push_server_not_in_config") {
    return {Say("it is no longer in your server list"), Say("add it back to your server list")};
  }
  // An unlisted code is shown as it is, with an empty fix.
  return {Say("last attempt: {0}", code), Phrase{}};
}

std::optional<Check> FleetCheck(const std::optional<FleetFact>& fact) {
  if (!fact) return std::nullopt;
  if (!fact->Err.empty()) {
    return Line("fleet", kNotChecked,
                Say("could not ask whether this machine shares trelm with others: {0}", fact->Err), {});
  }
  // Tested before the Admin flag, so an update that could not be used is reported even on a
  // machine that also administers servers.
  if (!fact->MemberOf.empty() && !fact->LastCode.empty()) {
    return Line("fleet", kWarn,
                Say("the last update from {0}'s trelm could not be used ({1}); trelm keeps using the one before",
                    fact->MemberOf, fact->LastCode),
                Say("fetch again: trelm fleet status --refresh; if it keeps happening, tell {0}", fact->MemberOf));
  }
  if (!fact->MemberOf.empty() && !fact->Admin) {
    return Line("fleet", kOK, Say("this device is in {0}'s trelm and uses its latest update", fact->MemberOf), {});
  }
  return AdminCheck(*fact);
}

}  // namespace trelm::doctor
