/*
 * Carries the administrator's changes to the fleet's servers and keeps the Guardian's record in
 * step with them. Each command first asks the Guardian, whose reply names the servers and
 * credentials, then opens ssh to the servers concerned, changes them, and reports each success
 * back. The record for a server follows the change on that server, so an interrupted command
 * leaves work that the next run finds again. Once the servers have been tried, the new lists are
 * issued, and what could not be done is named in the output or the error. The client, dialler,
 * output stream and QR encoder all arrive through fleetAdminDeps, which lets tests replace them.
 */
#include "cli/fleet/fleet_servers.h"

#include <algorithm>
#include <iostream>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/fleet/close_on_signal.h"
#include "cli/shared/qr_text.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetCredential;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;
using guardianapi::FleetServer;

// Compares exactly, unlike member names, which are matched without regard to case.
bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The result points into reply, so reply must outlive it; null means that the reply lists no such
// member.
const guardianapi::FleetMember* memberNamed(const FleetResponse& reply, std::string_view name) {
  for (const auto& member : reply.Members) {
    if (base::EqualFold(member.Name, name)) return &member;
  }
  return nullptr;
}

// Credentials recorded per request: a few hundred KB at most, inside the Guardian's 1 MiB request limit.
constexpr std::size_t kReadyPart = 1000;

base::Error noCredential(std::string_view name) {
  return base::Error(fmt::format(
      "the trelm Guardian did not hand over {}'s credential; update trelm first: {}trelm update",
      name, "sudo "));
}

// One server's part of a revocation: remove every credential, then tell the Guardian.
base::Status removeFrom(const base::Context& ctx, const fleetAdminDeps& deps,
                        const FleetServer& server, const std::string& name,
                        const std::vector<FleetCredential>& creds) {
  // The connection owns the ssh session, so it has to stay in scope until the remote call is done.
  auto connection = connectFleetServer(deps, server);
  if (!connection) return base::Fail(connection.error());
  auto removed = connection->remote.members(false, creds);
  if (!removed) return removed;
  // Reached only after the server dropped the credentials. If this call fails, the whole step
  // counts as failed and a second run repeats the removal.
  auto recorded = fleetCall(ctx, *deps.client,
                            FleetRequest{.Action = "member_rm", .Name = name, .ServerID = server.ID});
  if (!recorded) return base::Fail(recorded.error());
  return base::Ok();
}

// One server's part of adding a person: the credential, then the Guardian's record.
base::Status addTo(const base::Context& ctx, const fleetAdminDeps& deps, const FleetServer& server,
                   const std::string& name, const FleetCredential& cred) {
  auto connection = connectFleetServer(deps, server);
  if (!connection) return base::Fail(connection.error());
  // The server comes first: a record without the credential would make the next member add skip
  // this server as done.
  auto added = connection->remote.member(true, cred);
  if (!added) return added;
  auto recorded = fleetCall(ctx, *deps.client,
                            FleetRequest{.Action = "member_ready", .Name = name, .ServerID = server.ID});
  if (!recorded) return base::Fail(recorded.error());
  return base::Ok();
}

// The Guardian's record of each credential on its own, each failure a line; how many failed.
int recordOneByOne(const base::Context& ctx, const fleetAdminDeps& deps, const FleetServer& server,
                   std::span<const FleetCredential> creds) {
  int failed = 0;
  // A failure does not end the loop, so one refused member cannot keep the others from being
  // recorded.
  for (const FleetCredential& cred : creds) {
    FleetRequest ready{.Action = "member_ready", .Name = cred.Member, .ServerID = server.ID};
    // A credential with a device belongs to one slot of the member and is recorded by slot_ready;
    // one without belongs to the member as a whole.
    if (!cred.Device.empty()) {
      ready.Action = "slot_ready";
      ready.Device = cred.Device;
    }
    auto recorded = fleetCall(ctx, *deps.client, ready);
    if (!recorded) {
      *deps.out << fmt::format("✗ {} on {}: {}\n", cred.Member, server.Name, recorded.error().message());
      ++failed;
    }
  }
  return failed;
}

// The Guardian's record that `server` now holds `creds`, a part per request: a request each
// would load and save the whole record thousands of times for a large fleet. A part the
// Guardian refuses (a member removed meanwhile, or a Guardian that predates the batch) is
// recorded one by one, so each refusal is named as before; how many failed.
int recordHeld(const base::Context& ctx, const fleetAdminDeps& deps, const FleetServer& server,
               const std::vector<FleetCredential>& creds) {
  int failed = 0;
  // 2500 credentials make parts of 1000, 1000 and 500; min keeps the last part within the vector.
  // With no credentials, no request is sent.
  for (std::size_t at = 0; at < creds.size(); at += kReadyPart) {
    const auto part = std::span(creds).subspan(at, std::min(kReadyPart, creds.size() - at));
    FleetRequest batch{.Action = "creds_ready", .ServerID = server.ID};
    batch.Creds.reserve(part.size());
    // Who and which device is all the record needs; the secrets stay out of the request.
    for (const FleetCredential& cred : part) batch.Creds.push_back({.Member = cred.Member, .Device = cred.Device});
    // Any failure of the batch leads here, and only the credentials that fail on their own are
    // counted. A Guardian that knows just the single actions can therefore still end with 0
    // failures.
    if (!fleetCall(ctx, *deps.client, batch)) failed += recordOneByOne(ctx, deps, server, part);
  }
  return failed;
}

}  // namespace

// Gives a connection only when the target is known, ssh started and the probe passed, so callers
// may send credentials without checking again. Each failure names the server.
base::Result<fleetConnection> connectFleetServer(const fleetAdminDeps& deps,
                                                 const FleetServer& server) {
  // A target of blanks alone counts as missing and is refused before anything is dialled.
  if (base::TrimSpace(server.SSH).empty()) {
    return base::Fail(base::Error(fmt::format(
        "{} has no ssh target on record: trelm fleet server add {} --ssh <user@host>", server.Name,
        server.Name)));
  }
  std::unique_ptr<deploy::Session> session = deps.dial(server.SSH);
  if (session == nullptr) {
    return base::Fail(base::Error(fmt::format("{}: could not start ssh", server.Name)));
  }
  auto remote = probeFleetServer(server.Name, *session);
  if (!remote) return base::Fail(remote.error());
  // Moving the pointer leaves the Session object where it is, so the session that was probed is
  // the one the caller goes on using.
  return fleetConnection{std::move(session), std::move(*remote)};
}

// The client and the ssh connections live in this function, and deps only refers to them. The body
// must not keep deps, or a copy of it, after it returns.
base::Status withFleetSSH(const std::function<base::Status(const fleetAdminDeps&)>& body,
                          std::ostream* progress) {
  auto ssh = fleetSSH::Create();
  if (!ssh) return base::Fail(ssh.error());
  // Declared after ssh, so it is destroyed before it; the lambda's reference to ssh is valid for
  // as long as the handler exists.
  const closeOnSignal closed_when_stopped([&ssh] { (*ssh)->Close(); });
  std::unique_ptr<fleetClient> client = newFleetClient();
  fleetAdminDeps deps{
      .client = client.get(),
      .dial = [&ssh](const std::string& target) { return (*ssh)->dial(target); },
      .out = progress != nullptr ? progress : &std::cout,
      .qr = serverhost::qrEncode,
  };
  // The result is held while the connections are closed, so an error from the body still reaches
  // the caller.
  base::Status done = body(deps);
  (*ssh)->Close();
  return done;
}

// Returns the first credential of that member, matched without regard to case. A reply may hold
// several for one person, one per device; a caller that needs them all has to go through Creds
// itself, as runFleetMemberRm does.
base::Result<FleetCredential> fleetCredIn(const FleetResponse& reply, std::string_view member) {
  for (const auto& cred : reply.Creds) {
    if (base::EqualFold(cred.Member, member)) return cred;
  }
  return base::Fail(noCredential(member));
}

// Registers the server, puts everyone's credentials on it in one batch, then records them. It
// serves for a first add and for a repeat alike, which is why its errors advise running the same
// command again and why the repair command calls it.
base::Status runFleetServerAdd(const base::Context& ctx, const fleetAdminDeps& deps,
                               const std::string& name, const std::string& target) {
  std::ostream& out = *deps.out;
  auto reply = fleetCall(ctx, *deps.client,
                         FleetRequest{.Action = "server_add", .Name = name, .SSH = target});
  if (!reply) return base::Fail(reply.error());
  // Starts from the arguments and is replaced by the Guardian's own entry when the reply lists the
  // id, so later messages use the recorded name and target.
  FleetServer server{.ID = reply->ServerID, .Name = name, .SSH = target};
  for (const auto& listed : reply->Servers) {
    if (listed.ID == reply->ServerID) server = listed;
  }
  out << fmt::format("✓ {} is part of the fleet\n", server.Name);
  // By now the Guardian already counts the server as part of the fleet. A failure here leaves it
  // registered without members, as the error says.
  auto connection = connectFleetServer(deps, server);
  if (!connection) {
    return base::Fail(base::Errorf(
        "{}\nno member was put on it yet; run the same command again once it is fixed",
        connection.error()));
  }
  // On an error nothing is recorded, even if the server took some of the batch; the next run sends
  // the full set again.
  auto added = connection->remote.members(true, reply->Creds);
  if (!added) {
    return base::Fail(base::Errorf(
        "{}: {}\nno credential was recorded for it; run the same command again once it is fixed",
        server.Name, added.error()));
  }
  const int failed = recordHeld(ctx, deps, server, reply->Creds);
  // A fleet without credentials yet skips this line, since there is nobody to accept.
  if (failed == 0 && !reply->Creds.empty()) {
    out << fmt::format("✓ {} now accepts everyone's devices\n", server.Name);
  }
  // Runs even when some credentials could not be recorded, so the ones that were are not held back
  // by the rest.
  fleetIssueAndSay(ctx, deps);
  if (failed > 0) {
    return base::Fail(base::Error(fmt::format(
        "{} member(s) are not on {} yet; run the same command again", failed, server.Name)));
  }
  return base::Ok();
}

// Runs the add step again for each server on record. A server that fails is noted and the loop
// goes on; the notes together form the final error.
base::Status runFleetServerRepair(const base::Context& ctx, const fleetAdminDeps& deps) {
  std::ostream& out = *deps.out;
  auto status = fleetCall(ctx, *deps.client, FleetRequest{.Action = "status"});
  if (!status) return base::Fail(status.error());
  if (!status->Initialized || status->Servers.empty()) {
    return base::Fail(base::Error("this machine has no fleet servers to repair"));
  }
  std::vector<std::string> notes;
  for (const FleetServer& server : status->Servers) {
    // Checked here so that a server without a login is named with the command that sets one, and
    // no request is made for it.
    if (base::TrimSpace(server.SSH).empty()) {
      notes.push_back(fmt::format(
          "{}: trelm does not know how to log in to it (trelm fleet server add {} --ssh "
          "<user@host>)",
          server.Name, server.Name));
      continue;
    }
    auto added = runFleetServerAdd(ctx, deps, server.Name, server.SSH);
    if (!added) {
      // Printed at once, beside the progress lines of that server, and kept for the summary as
      // well.
      out << fmt::format("✗ {}: {}\n", server.Name, added.error().message());
      notes.push_back(fmt::format("{}: {}", server.Name, added.error().message()));
    }
  }
  if (!notes.empty()) {
    return base::Fail(base::Error(fmt::format("not repaired: {}", base::JoinStrings(notes, "; "))));
  }
  out << "✓ every fleet server has everyone's credentials and its store on\n";
  return base::Ok();
}

// Adds a person, or continues an earlier add: servers already recorded as holding the credential
// are skipped. It can succeed with some servers failing, because the code is of use as soon as one
// server has the credential.
base::Status runFleetMemberAdd(const base::Context& ctx, const fleetAdminDeps& deps,
                               const std::string& name, const fleetCodeOptions& options) {
  std::ostream& out = *deps.out;
  // Refused before the first request, so a mistyped option does not create a member.
  if (!options.Format.empty() && options.Format != "link") {
    return base::Fail(base::Error(
        "--format only accepts link (the code as text); leave it off for a QR code"));
  }
  // Sent twice: first to create or look up the member, later to fetch the enrollment code.
  const FleetRequest add{.Action = "member_add", .Name = name};
  auto reply = fleetCall(ctx, *deps.client, add);
  if (!reply) return base::Fail(reply.error());
  auto cred = fleetCredIn(*reply, name);
  if (!cred) return base::Fail(cred.error());
  if (reply->Servers.empty()) {
    return base::Fail(base::Error(fmt::format(
        "{} is recorded, but the fleet has no servers yet: trelm fleet server add <name> --ssh "
        "<user@host>, then run this again",
        name)));
  }
  const auto* member = memberNamed(*reply, name);
  // A member the reply does not list gives an empty set, and then each server is contacted.
  const std::vector<std::string> ready = member != nullptr ? member->Ready : std::vector<std::string>{};
  int failed = 0;
  for (const FleetServer& server : reply->Servers) {
    if (contains(ready, server.ID)) {
      out << fmt::format("✓ {} already has {}'s credential\n", server.Name, name);
      continue;
    }
    auto placed = addTo(ctx, deps, server, name, *cred);
    if (!placed) {
      out << fmt::format("✗ {}: {}\n", server.Name, placed.error().message());
      ++failed;
      continue;
    }
    out << fmt::format("✓ {} now accepts {}\n", server.Name, name);
  }
  fleetIssueAndSay(ctx, deps);
  // The first reply was made before this run placed anything, so its code may be empty. Asking
  // again after the servers were recorded gets the code that now exists.
  auto again = fleetCall(ctx, *deps.client, add);
  if (!again) return base::Fail(again.error());
  if (again->Code.empty()) {
    return base::Fail(base::Error(fmt::format(
        "{}'s credential is not on any server yet, so there is no code to scan; fix the servers "
        "above and run the same command again",
        name)));
  }
  auto shown = renderFleetCode(deps, name, again->Code, options);
  if (!shown) return shown;
  // Only a note, not an error: the code was shown and works on the servers that took the
  // credential.
  if (failed > 0) {
    out << fmt::format(
        "{} server(s) above do not accept {} yet; run the same command again once they are fixed "
        "(the code stays the same)\n",
        failed, name);
  }
  return base::Ok();
}

// Revokes a person at the Guardian first, then removes their credentials from each server. The
// command fails only if a server recorded as holding one could not be cleared.
base::Status runFleetMemberRm(const base::Context& ctx, const fleetAdminDeps& deps,
                              const std::string& name) {
  std::ostream& out = *deps.out;
  auto reply = fleetCall(ctx, *deps.client, FleetRequest{.Action = "member_rm", .Name = name});
  if (!reply) return base::Fail(reply.error());
  // Only checks that the reply hands over a credential at all; the removal uses the full set
  // gathered next.
  auto cred = fleetCredIn(*reply, name);
  if (!cred) return base::Fail(cred.error());
  std::vector<FleetCredential> creds;
  for (const auto& each : reply->Creds) {
    if (base::EqualFold(each.Member, name)) creds.push_back(each);
  }
  // Joins the servers of the member's own credential with those of each device slot, so a server
  // that holds just one device's credential counts too. Duplicates do no harm, as the list is only
  // searched.
  std::vector<std::string> holding;
  if (const auto* member = memberNamed(*reply, name)) {
    holding = member->Ready;
    for (const auto& slot : member->Slots) holding.insert(holding.end(), slot.Ready.begin(), slot.Ready.end());
  }
  std::vector<std::string> still;
  // Servers without a record are tried as well: addTo places a credential before recording it, so
  // a server can hold one that the Guardian does not list.
  for (const FleetServer& server : reply->Servers) {
    auto removed = removeFrom(ctx, deps, server, name, creds);
    if (removed) {
      out << fmt::format("✓ {} no longer accepts {}\n", server.Name, name);
    } else if (contains(holding, server.ID)) {
      still.push_back(server.Name);
      out << fmt::format("✗ {}: {}\n  {}'s credential is still on it; trelm fleet status will remind you\n",
                         server.Name, removed.error().message(), name);
    } else {
      out << fmt::format("✗ {}: {}\n  (trelm never recorded {}'s credential there)\n", server.Name,
                         removed.error().message(), name);
    }
  }
  fleetIssueAndSay(ctx, deps);
  // With s1 and s2 recorded and s3 not, an unreachable s3 alone still ends in success, while an
  // unreachable s2 ends here.
  if (!still.empty()) {
    return base::Fail(base::Error(fmt::format(
        "{} is revoked, but their credential is still on {}; run trelm fleet member rm {} again "
        "once that is reachable (trelm fleet status will remind you)",
        name, base::JoinStrings(still, ", "), name)));
  }
  out << fmt::format("✓ {} is revoked: every device of theirs is cut off\n", name);
  return base::Ok();
}

// Any Format other than "link" draws a QR code; runFleetMemberAdd has already refused unknown
// values.
base::Status renderFleetCode(const fleetAdminDeps& deps, std::string_view name,
                             std::string_view code, const fleetCodeOptions& options) {
  std::ostream& out = *deps.out;
  if (options.Format == "link") {
    // The code stands alone on its line, so it can be copied whole; the warning follows it.
    out << code << "\n";
    out << fmt::format(
        "⚠ The above is {}'s enrollment code: it carries their key and credential in clear text, "
        "and it is now in your scrollback; think about everywhere it passes through before "
        "sending it, or leave off --format link to get a QR code instead\n",
        name);
    return base::Ok();
  }
  auto qr = deps.qr(code);
  if (!qr) {
    return base::Fail(base::Errorf(
        "generating the QR code: {} (use --format link to get the code as text)", qr.error()));
  }
  out << fmt::format("\nScan this with trelm on {}'s device to join the fleet:\n", name);
  // Half blocks put two rows of modules into one line of text, which keeps the code compact and
  // close to square in a terminal.
  out << qrHalfBlocks(qr->size, qr->dark, options.Invert);
  if (!options.Invert) {
    out << "If it will not scan, your terminal is probably on a dark theme — add --qr-invert and "
           "try again.\n";
  }
  out << fmt::format("Every device of {}'s uses this same code.\n", name);
  return base::Ok();
}

}  // namespace trelm::cli
