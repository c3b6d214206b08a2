/*
 * Turns a fleet reply into the text of two commands, both of which return a failed call's error
 * before printing anything. The status view hands members to printMember, which passes unrevoked
 * ones with device slots on to printFleetDeviceMemberStatus; the members view builds its device
 * rows with fleetDeviceLine. Names and ids are compared raw and filtered with safe() only as they
 * are written.
 */
#include "cli/fleet/fleet_views.h"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/fleet/fleet_terminal_text.h"
#include "cli/shared/human_age.h"
#include "doctor/fleet_check.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetMember;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;
using guardianapi::FleetServer;

constexpr std::string_view kNoFleet =
    "This machine has no fleet: trelm fleet init --admin <your name>, or trelm fleet restore <file>\n";
// An applied value from here up to, but not including, kYear2100 is read as Unix seconds; other
// values except 0 are shown as version numbers.
constexpr std::int64_t kFirstTimeValue = 1'600'000'000;
constexpr std::int64_t kYear2100 = 4'102'444'800;

struct problemText {
  std::string_view code;
  std::string_view text;
};

// A code missing here is not lost: fleetLastProblem shows the code itself with a pointer to the
// logs. The array size must match the entries, since a spare slot would have an empty code and
// match an empty one.
constexpr std::array<problemText, 13> kProblems{{
    {"arm_failed", "switching to the admin's new server did not start; this device stayed on the server it was using"},
    {"rolled_back", "the admin's new server did not come up on this device, so it went back to the server it was using"},
    {"commit_failed", "this device switched to the admin's new server but could not confirm it, so trelm may switch it back on its own"},
    {"rollback_failed", "the admin's new server did not come up on this device, and going back failed too; it may be offline until trelm reconnects"},
    {"fleet_apply_failed", "trelm could not apply the admin's latest update. It will retry"},
    {"fleet_not_a_member", "this machine is no longer a member"},
    {"fleet_manifest_stale", "the last update was skipped on this device (it was not newer than what is applied, or switching to its server did not work); the admin's next change will be tried"},
    {"fleet_core_unreachable", "trelm could not reach its core to apply the admin's last update; it retries on its own"},
    {"fleet_manifest_unusable", "the admin's last list carries a server trelm cannot use and was ignored (both of you may need trelm update)"},
    {"fleet_manifest_untrusted", "the admin's last list was not trusted (it did not verify) and was ignored; ask the admin to send it again"},
    {"servers_hot_switch_failed", "switching to the admin's new server did not work, and trelm could not tell which server this device is on now"},
    {"settings_restart_failed", "a setting from the admin could not be applied (trelm could not restart); see trelm logs"},
    {"settings_restart_deferred", "a setting from the admin waits for trelm to restart safely; it retries on its own"},
}};

// Line breaks and tabs go too, so a name from elsewhere cannot split the line it is printed in.
std::string safe(std::string_view text) { return fleetTerminalText(text, false); }

// Falls back to the id when no listed server has it, so a credential left on an unlisted server is
// still named.
std::string serverName(const std::vector<FleetServer>& servers, const std::string& id) {
  for (const auto& server : servers) {
    if (server.ID == id) return safe(server.Name);
  }
  return safe(id);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Picks one of three layouts: revoked comes first, even if the member has slots, then members with
// slots, then the plain count of servers.
void printMember(std::ostream& out, const FleetMember& member, const std::vector<FleetServer>& servers) {
  const std::string name = safe(member.Name);
  // Joins the ids in the member's own Ready list with those of its slots, adding a slot's id only
  // if it is not there yet, so a server shared by two devices is named once. Only the revoked
  // branch uses the result.
  std::vector<std::string> holding = member.Ready;
  for (const auto& slot : member.Slots) {
    for (const auto& id : slot.Ready) {
      if (!contains(holding, id)) holding.push_back(id);
    }
  }
  if (member.Revoked) {
    if (holding.empty()) {
      out << fmt::format("  {}  revoked\n", name);
      return;
    }
    std::vector<std::string> names;
    for (const auto& id : holding) names.push_back(serverName(servers, id));
    out << fmt::format("  {}  revoked, but the credential is still on {}: trelm fleet member rm {}\n", name,
                       base::JoinStrings(names, ", "), name);
    return;
  }
  if (!member.Slots.empty()) {
    printFleetDeviceMemberStatus(out, member, servers);
    return;
  }
  std::vector<std::string> missing;
  for (const auto& server : servers) {
    if (!contains(member.Ready, server.ID)) missing.push_back(safe(server.Name));
  }
  out << fmt::format("  {}  on {} of {} servers", name, member.Ready.size(), servers.size());
  if (member.Ready.size() < servers.size()) {
    out << fmt::format(" (not on {}: trelm fleet member add {})", base::JoinStrings(missing, ", "), name);
  }
  out << "\n";
}

std::string stateText(std::string_view state) {
  if (state.empty()) return "unknown";
  if (state == "offline") return "offline";
  if (state == "up_to_date") return "up to date";
  if (state == "behind") return "behind (has not applied the current list yet)";
  return safe(state);
}

}  // namespace

std::string fleetLastProblem(std::string_view code) {
  for (const auto& entry : kProblems) {
    if (entry.code == code) return std::string(entry.text);
  }
  return fmt::format("{} (details are in that device's trelm logs; a report from it with trelm fleet report includes them)",
                     safe(code));
}

// For example 7 gives "version 7", while 1'772'719'620 gives "the update sent 2026-03-05 14:07"
// where local time is UTC.
std::string fleetAppliedText(std::int64_t applied) {
  if (applied == 0) return "none yet";
  if (applied < kFirstTimeValue || applied >= kYear2100) return fmt::format("version {}", applied);
  const std::time_t seconds = static_cast<std::time_t>(applied);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return fmt::format("the update sent {}", text);
}

// Empty when doctor gives no reason; otherwise the reason, followed by a colon and the remedy if
// there is one. The text is not filtered here: runFleetStatusWith does that before printing it.
std::string fleetPendingReason(const FleetServer& server) {
  const auto [reason, remedy] = doctor::FleetPendingReason({.Name = server.Name, .SSH = server.SSH, .Code = server.PendingCode});
  if (reason.Empty()) return {};
  const std::string remedy_text = remedy.Empty() ? std::string() : remedy.String();
  return remedy_text.empty() ? reason.String() : fmt::format("{}: {}", reason.String(), remedy_text);
}

// Works by slot state: issued slots are counted and checked against every server, spare ones are
// only counted, and removed ones are reported while their Ready list is not empty. A spare slot
// therefore never causes a gap line.
void printFleetDeviceMemberStatus(std::ostream& out, const FleetMember& member, const std::vector<FleetServer>& servers) {
  const std::string name = safe(member.Name);
  std::size_t issued = 0;
  std::size_t spare = 0;
  std::vector<std::string> gaps;
  for (const auto& slot : member.Slots) {
    if (slot.State == "spare") ++spare;
    if (slot.State != "issued") continue;
    ++issued;
    for (const auto& server : servers) {
      // A server is noted once however many issued devices lack it: with servers id1 to id3, d1
      // ready on id1 and d2 on id1 and id3, the gaps are the names of id2 and id3. Raw names are
      // stored so that the search for the SSH target below still matches.
      if (!contains(slot.Ready, server.ID) && !contains(gaps, server.Name)) gaps.push_back(server.Name);
    }
  }
  out << fmt::format("  {}  {} devices, {} spare\n", name, issued, spare);
  for (const auto& gap : gaps) {
    std::string target;
    for (const auto& server : servers) {
      if (server.Name == gap) target = server.SSH;
    }
    out << fmt::format("    a device of theirs cannot use {} yet: trelm fleet server add {} --ssh {}\n", safe(gap),
                       safe(gap), target.empty() ? std::string("<user@host>") : safe(target));
  }
  for (const auto& slot : member.Slots) {
    // An empty Ready list means no server accepts the removed device any more, so there is nothing
    // to tell the admin.
    if (slot.State != "removed" || slot.Ready.empty()) continue;
    std::vector<std::string> names;
    for (const auto& server : servers) {
      if (contains(slot.Ready, server.ID)) names.push_back(safe(server.Name));
    }
    out << fmt::format("    removed device {} is still accepted by {}: trelm fleet device rm {} {}\n", safe(slot.Device),
                       base::JoinStrings(names, ", "), name, safe(slot.Device));
  }
}

void printFleetMemberStatus(std::ostream& out, const FleetResponse& reply) {
  // On a machine with its own fleet, Admin is that fleet's admin, so MemberOf has to win; Admin
  // serves only when MemberOf is empty.
  out << fmt::format("Member of {}'s trelm as {}\n", safe(reply.MemberOf.empty() ? reply.Admin : reply.MemberOf),
                     safe(reply.Member));
  if (reply.MemberRevoked) {
    out << "Your admin removed you; this Mac no longer follows their servers. To stop being listed as a member "
           "here: trelm fleet leave\n";
  }
  out << fmt::format("Last update applied: {}\n", fleetAppliedText(reply.Applied));
  if (!reply.LastCode.empty()) out << fmt::format("Last problem: {}\n", fleetLastProblem(reply.LastCode));
  if (!reply.CurrentRemoved) return;
  out << "The admin removed the server you are using; trelm keeps it running so you are not cut off.\n";
  // Tested before OtherServers, since with an unreadable list an empty OtherServers would be
  // reported as no other server being configured.
  if (reply.ServersUnreadable) {
    out << "trelm could not read this device's server list; check it with trelm server list, then trelm server use "
           "<name>\n";
  } else if (!reply.OtherServers.empty()) {
    std::vector<std::string> names;
    for (const auto& name : reply.OtherServers) names.push_back(safe(name));
    out << fmt::format("Servers you can switch to: {} (trelm server use <name>)\n", base::JoinStrings(names, ", "));
  } else {
    out << "No other server is configured yet; ask the admin for a new enrollment code.\n";
  }
}

// An uninitialized reply means this machine runs no fleet, but it may still be a member of one;
// only without a Member name does the no-fleet text appear. An initialized reply with a Member
// name gets both views, split by a blank line.
base::Status runFleetStatusWith(const base::Context& ctx, fleetClient& client, bool refresh, std::ostream& out) {
  auto reply = fleetCall(ctx, client, FleetRequest{.Action = "status", .Refresh = refresh});
  if (!reply) return base::Fail(reply.error());
  if (!reply->Initialized) {
    if (reply->Member.empty()) {
      out << kNoFleet;
    } else {
      printFleetMemberStatus(out, *reply);
    }
    return base::Ok();
  }
  out << fmt::format("Fleet {} (admin: {}), list version {}\n", safe(reply->FleetID), safe(reply->Admin), reply->Version);
  out << "Servers:\n";
  if (reply->Servers.empty()) out << "  (none yet: trelm fleet server add <name> --ssh <user@host>)\n";
  for (const auto& server : reply->Servers) {
    out << fmt::format("  {}  (ssh {})", safe(server.Name), safe(server.SSH));
    if (server.Pending) {
      out << "  pending: the current list has not reached it yet; trelm retries every 10 minutes";
      // The reason goes on its own indented line, and safe() strips any line break in it so that
      // it stays one line.
      if (const std::string reason = fleetPendingReason(server); !reason.empty()) out << "\n    " << safe(reason);
    }
    out << "\n";
  }
  out << "Members:\n";
  if (reply->Members.empty()) out << "  (none yet: trelm fleet member add <name>)\n";
  for (const auto& member : reply->Members) printMember(out, member, reply->Servers);
  if (!reply->Member.empty()) {
    out << "\n";
    printFleetMemberStatus(out, *reply);
  }
  return base::Ok();
}

// Joins the parts with two spaces and leaves out those that are not set. The name, or the device
// id in its place, and the state are always there, so a device with nothing but the id d0 gives
// "d0  unknown".
std::string fleetDeviceLine(base::TimePoint now, const guardianapi::FleetDevice& device) {
  std::vector<std::string> parts{safe(device.Name.empty() ? device.Device : device.Name)};
  if (!device.Platform.empty()) parts.push_back(safe(device.Platform));
  if (!device.Version.empty()) {
    parts.push_back(fmt::format("trelm {}{}", safe(device.Version), device.Outdated ? " (old trelm)" : ""));
  }
  parts.push_back(stateText(device.State));
  if (!device.Server.empty()) parts.push_back("on " + safe(device.Server));
  if (device.LastSeen != 0) {
    // humanAge gives an empty string for a recent time, as for 90 seconds in the tests; without
    // the substitute the part would be a bare "seen".
    const std::string age = humanAge(base::TimePoint(std::chrono::seconds(device.LastSeen)), now);
    parts.push_back("seen " + (age.empty() ? std::string("just now") : age));
  }
  if (!device.LastCode.empty()) parts.push_back("last problem: " + safe(fleetLastProblem(device.LastCode)));
  return base::JoinStrings(parts, "  ");
}

// Unlike in the status view, being a member of another fleet changes nothing here: without a fleet
// of its own the machine gets only the no-fleet text.
base::Status runFleetMembers(const base::Context& ctx, fleetClient& client, bool refresh, base::TimePoint now,
                             std::ostream& out) {
  auto reply = fleetCall(ctx, client, FleetRequest{.Action = "members", .Refresh = refresh});
  if (!reply) return base::Fail(reply.error());
  if (!reply->Initialized) {
    out << kNoFleet;
    return base::Ok();
  }
  // 0 stands for no collection yet. The same test below cuts a member's row down to its name, as
  // "no device has reported yet" would mislead when none was asked.
  if (reply->CollectedAt == 0) {
    out << "Not checked yet: trelm reads the members' status only while protection is on (trelm up).\n";
  } else if (const std::string age = humanAge(base::TimePoint(std::chrono::seconds(reply->CollectedAt)), now);
             !age.empty()) {
    out << fmt::format("Members (checked {}; trelm fleet members --refresh to ask again):\n", age);
  } else {
    out << "Members:\n";
  }
  if (reply->MemberViews.empty()) out << "  (none yet: trelm fleet member add <name>)\n";
  for (const auto& view : reply->MemberViews) {
    const std::string name = safe(view.Name);
    // These cases shape only the member's own row; the devices are listed after any of them, so
    // those of a revoked member still show.
    if (view.Revoked) {
      out << fmt::format("  {}  revoked\n", name);
    } else if (reply->CollectedAt == 0) {
      out << fmt::format("  {}\n", name);
    } else if (view.Devices.empty()) {
      out << fmt::format("  {}  no device has reported yet\n", name);
    } else if (view.Devices.size() == 1) {
      out << fmt::format("  {}  1 device\n", name);
    } else {
      out << fmt::format("  {}  {} devices\n", name, view.Devices.size());
    }
    for (const auto& device : view.Devices) out << "    " << fleetDeviceLine(now, device) << "\n";
  }
  const auto names = [](const std::vector<std::string>& list) {
    std::vector<std::string> shown;
    for (const auto& name : list) shown.push_back(safe(name));
    return base::JoinStrings(shown, ", ");
  };
  // The three server lists are tested one by one, so a reply may bring several of these notes or
  // none.
  if (!reply->UnreachableServers.empty()) {
    out << fmt::format("trelm could not reach these servers this time; their devices are shown as last seen: {}\n",
                       names(reply->UnreachableServers));
  }
  if (!reply->CoreTooOldServers.empty()) {
    out << fmt::format("{}: {}\n",
                       "This Mac's trelm needs restarting or updating (sudo trelm update) before it can reach these servers",
                       names(reply->CoreTooOldServers));
  }
  if (!reply->StaleServers.empty()) {
    out << fmt::format("These servers run a trelm too old to show status: {} (on each: trelm update)\n",
                       names(reply->StaleServers));
  }
  return base::Ok();
}

}  // namespace trelm::cli
