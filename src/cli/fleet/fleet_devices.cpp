/*
 * Adds, removes and renames the devices of people in a fleet, pairing each change in the local
 * Guardian with the ssh work it calls for. Adding first makes sure a login is known for each local
 * server outside the fleet, then creates what is absent, places credentials on the servers and
 * asks the Guardian to issue a device. Removing starts in the Guardian and then takes the
 * credential off server by server. A server that fails is reported with a ✗ line and passed over,
 * and progress is recorded per server, so running the same command again picks up what is left.
 */
#include "cli/fleet/fleet_devices.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "cli/fleet/fleet_admin.h"
#include "cli/fleet/fleet_servers.h"
#include "cli/guardian/settings_request_error.h"
#include "cli/shared/flag_builders.h"
#include "cli/shared/output.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetCredential;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;

// These two carry the "usage: " prefix themselves, because the actions print them as they are.
constexpr std::string_view kRmUsage = "usage: trelm fleet device rm <person> <device id|shared>";
constexpr std::string_view kRenameUsage = "usage: trelm fleet device rename <person> <device id> <new name>";
// Read by programs from the --json output, so it has to stay stable even when the wording of the
// error changes.
constexpr std::string_view kNeedsSSHCode = "fleet_server_needs_ssh";

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// HTML escaping is off so that characters such as & in an enrollment code come out literally. A
// value that cannot be encoded gives an empty string, not an error.
std::string encoded(const base::json::Value& value) {
  auto text = base::json::Encode(value, {.escape_html = false});
  return text ? *text : std::string();
}

// The logins still needed, or the target of each local server that is not a fleet server yet.
base::Result<std::vector<std::pair<std::string, std::string>>> loginsFor(
    const FleetResponse& status, const std::vector<std::string>& local_servers,
    const fleetDeviceOptions& options) {
  // Names are lowercased on both sides, so a local "Tokyo" counts as the fleet server "tokyo" and
  // needs no login.
  std::set<std::string> fleet_names;
  for (const auto& server : status.Servers) fleet_names.insert(base::ToLower(server.Name));
  std::vector<std::pair<std::string, std::string>> targets;
  std::vector<std::string> missing;
  for (const std::string& name : local_servers) {
    if (fleet_names.contains(base::ToLower(name))) continue;
    std::string target;
    // This key is compared exactly, so the name given with --ssh must be spelled as in the server
    // list.
    if (auto given = options.SSH.find(name); given != options.SSH.end()) {
      target = std::string(base::TrimSpace(given->second));
    }
    // Ask is set only when someone can answer. A failed read ends everything, whereas a blank
    // answer falls through and marks the server as missing.
    if (target.empty() && options.Ask) {
      auto answer = options.Ask(name);
      if (!answer) return base::Fail(answer.error());
      target = std::string(base::TrimSpace(*answer));
    }
    if (target.empty()) {
      // Collects every gap before failing, so that one error can name them all. With local servers
      // a, b and c, a in the fleet and a login for b alone, the result is an error naming c, and
      // b's login is not used.
      missing.push_back(name);
    } else {
      targets.emplace_back(name, target);
    }
  }
  if (!missing.empty()) return base::Fail(fleetNeedsSSH(std::move(missing)));
  return targets;
}

// Settles whose device it is. Without a name it is the admin's own entry, which is requested if
// the status has none; with a name it is that person, added as a member if unknown.
base::Result<std::string> personFor(const base::Context& ctx, const fleetAdminDeps& deps,
                                    const FleetResponse& status, const fleetDeviceOptions& options) {
  const std::string person(base::TrimSpace(options.For));
  if (person.empty()) {
    // The status was read before a fleet could have been created in this run, so a brand-new fleet
    // normally gets past this line and asks with the "self" action.
    if (!status.Self.empty()) return status.Self;
    auto self = deviceCall(ctx, deps, FleetRequest{.Action = "self", .Name = options.AdminName});
    if (!self) return base::Fail(fleetRequestError(self.error()));
    return self->Self;
  }
  const bool known = std::any_of(status.Members.begin(), status.Members.end(),
                                 [&](const auto& member) { return base::EqualFold(member.Name, person); });
  if (!known) {
    auto added = fleetCall(ctx, *deps.client, FleetRequest{.Action = "member_add", .Name = person});
    if (!added) return base::Fail(added.error());
  }
  // Returns the name as typed, which can differ in case from the stored one; later comparisons
  // therefore ignore case.
  return person;
}

}  // namespace

// Carries the server names as a detail besides the message, so deviceAddAction can recognise this
// error and print the names as JSON.
base::Error fleetNeedsSSH(std::vector<std::string> servers) {
  base::Error err(fmt::format(
      "trelm needs to log in to {} once over ssh to set up devices; run again with --ssh "
      "<server>=<user@host> for each",
      base::JoinStrings(servers, ", ")));
  // The list is moved only now, after the message above has been built from it.
  return err.WithDetail(fleetNeedsSSHError{std::move(servers)});
}

// Fails on the first malformed value, so the caller gets either all logins or none.
base::Result<std::map<std::string, std::string>> parseFleetSSHFlags(const std::vector<std::string>& values) {
  std::map<std::string, std::string> logins;
  for (const std::string& value : values) {
    // Splits at the first equals sign, so a later one stays in the target: "s1=root@h=x" gives s1
    // and "root@h=x". Without any sign both halves are empty and the check below refuses the
    // value.
    const std::size_t equals = value.find('=');
    const std::string_view server =
        equals == std::string::npos ? std::string_view() : base::TrimSpace(std::string_view(value).substr(0, equals));
    const std::string_view target =
        equals == std::string::npos ? std::string_view() : base::TrimSpace(std::string_view(value).substr(equals + 1));
    if (server.empty() || target.empty()) return base::Fail(base::Error("--ssh takes <server>=<user@host>"));
    // When a server is given twice, the last login wins.
    logins[std::string(server)] = std::string(target);
  }
  return logins;
}

// Replaces just the error of a Guardian too old to know the action. Other errors pass through
// untouched, because callers look at their code first and turn them into user text with
// fleetRequestError only when they give up.
base::Result<FleetResponse> deviceCall(const base::Context& ctx, const fleetAdminDeps& deps,
                                       const FleetRequest& request) {
  auto reply = deps.client->Fleet(ctx, request);
  if (!reply && fleetErrorCode(reply.error()) == "fleet_unknown_action") {
    return base::Fail(base::Error(
        "the running trelm Guardian cannot set up devices yet; update trelm first: sudo trelm update"));
  }
  return reply;
}

// Brings every server up to date with the person's credentials, logging in once per server.
// Success means the Guardian calls worked, not that each server was reached: an ssh failure is
// printed and skipped, and the caller finds out whether enough is in place when it asks for a
// device.
base::Status provisionDeviceSlots(const base::Context& ctx, const fleetAdminDeps& deps,
                                  const std::string& person) {
  std::ostream& out = *deps.out;
  auto slots = deviceCall(ctx, deps, FleetRequest{.Action = "slots_add", .Name = person});
  if (!slots) return base::Fail(fleetRequestError(slots.error()));
  // Maps each device to the ids of the servers that already hold its credential.
  std::map<std::string, std::vector<std::string>> ready;
  for (const auto& member : slots->Members) {
    if (!base::EqualFold(member.Name, person)) continue;
    for (const auto& slot : member.Slots) ready[slot.Device] = slot.Ready;
  }
  for (const auto& server : slots->Servers) {
    std::vector<FleetCredential> need;
    for (const auto& cred : slots->Creds) {
      auto found = ready.find(cred.Device);
      // A device without an entry is needed everywhere. With credentials d1 and d2, servers A and
      // B, and d1 ready on A, A needs d2 and B needs both, so B is reported as ready for 2 more.
      if (found == ready.end() || !contains(found->second, server.ID)) need.push_back(cred);
    }
    // A server that lacks nothing is not contacted, which keeps a repeated run cheap.
    if (need.empty()) continue;
    auto connection = connectFleetServer(deps, server);
    base::Status placed = connection ? connection->remote.members(true, need) : base::Fail(connection.error());
    if (!placed) {
      out << fmt::format("✗ {}: {}\n", server.Name, placed.error().message());
      continue;
    }
    // Readiness is recorded only after the credentials are on the server. If recording breaks off
    // halfway, the unrecorded ones are placed again next time; the reverse order could mark a
    // credential ready that no server has.
    for (const auto& cred : need) {
      auto recorded = deviceCall(ctx, deps, FleetRequest{.Action = "slot_ready", .Name = person,
                                                         .ServerID = server.ID, .Device = cred.Device});
      if (!recorded) return base::Fail(fleetRequestError(recorded.error()));
    }
    out << fmt::format("✓ {} is ready for {} more of {}'s devices\n", server.Name, need.size(), person);
  }
  return base::Ok();
}

// Takes a person from nothing to an issued device: logins, fleet, person, credentials, new
// servers, then the device itself. Each step needs the one before it.
base::Result<fleetDeviceAdded> runFleetDeviceAdd(const base::Context& ctx, const fleetAdminDeps& deps,
                                                 const std::vector<std::string>& local_servers,
                                                 const fleetDeviceOptions& options) {
  auto status = fleetCall(ctx, *deps.client, FleetRequest{.Action = "status"});
  if (!status) return base::Fail(status.error());
  // Comes before anything is created, so a missing login leaves no half-made fleet behind.
  auto logins = loginsFor(*status, local_servers, options);
  if (!logins) return base::Fail(logins.error());
  if (!status->Initialized) {
    auto created = fleetCall(ctx, *deps.client, FleetRequest{.Action = "init", .Admin = options.AdminName});
    if (!created) return base::Fail(created.error());
  }
  auto person = personFor(ctx, deps, *status, options);
  if (!person) return base::Fail(person.error());
  // Serves the servers already in the fleet; those from logins are added after it.
  if (auto placed = provisionDeviceSlots(ctx, deps, *person); !placed) return base::Fail(placed.error());
  std::vector<std::string> failures;
  for (const auto& [server, target] : *logins) {
    auto added = runFleetServerAdd(ctx, deps, server, target);
    if (!added) {
      *deps.out << fmt::format("✗ {}: {}\n", server, added.error().message());
      // One bad server does not stop the others. The text is kept because it explains the failure
      // if no device can be issued below.
      failures.push_back(fmt::format("{}: {}", server, added.error().message()));
    }
  }
  // Built once so that the retry sends exactly the same request.
  const FleetRequest issue{.Action = "device_issue", .Name = *person, .DeviceName = options.Name};
  auto issued = deviceCall(ctx, deps, issue);
  // Credentials were placed before the new servers were added, so a first refusal for want of a
  // spare can be cured by placing again. There is one retry; a second refusal is final.
  if (!issued && fleetErrorCode(issued.error()) == "fleet_no_spare") {
    if (auto placed = provisionDeviceSlots(ctx, deps, *person); !placed) return base::Fail(placed.error());
    issued = deviceCall(ctx, deps, issue);
  }
  if (!issued) {
    const std::string code = fleetErrorCode(issued.error());
    // Tested before the plain fleet_no_spare case below, which would otherwise hide the names of
    // the servers that failed in this run.
    if (code == "fleet_no_spare" && !failures.empty()) {
      return base::Fail(base::Error(fmt::format(
          "a new device needs every server, and these could not be set up: {}; fix them and run the "
          "same command again",
          base::JoinStrings(failures, "; "))));
    }
    if (code == "fleet_no_spare") {
      return base::Fail(base::Error(
          "no server accepts a new device yet (see the ✗ lines above); fix those servers and run the "
          "same command again"));
    }
    if (code == "fleet_no_servers") {
      return base::Fail(base::Error(
          "there is no server to put devices on yet: add one with trelm server add or trelm server "
          "deploy, then run this again"));
    }
    return base::Fail(fleetRequestError(issued.error()));
  }
  // Its outcome is not looked at: the device has been issued by now and its code has to reach the
  // user.
  fleetIssueAndSay(ctx, deps);
  return fleetDeviceAdded{*person, issued->Device, issued->Code};
}

// The same request is used in two roles. Without a ServerID it removes the device in the Guardian
// and returns the credential and the servers involved; with one it records that this server is
// done.
base::Status runFleetDeviceRm(const base::Context& ctx, const fleetAdminDeps& deps,
                              const std::string& person, const std::string& device) {
  std::ostream& out = *deps.out;
  auto removed = deviceCall(ctx, deps, FleetRequest{.Action = "device_rm", .Name = person, .Device = device});
  if (!removed) return base::Fail(fleetRequestError(removed.error()));
  // Exactly one credential is expected. With none or several, the servers are left alone, since
  // the loop would remove nothing or too much.
  if (removed->Creds.size() != 1) {
    return base::Fail(base::Error(
        "the trelm Guardian did not hand over that device's credential; update trelm first: sudo trelm update"));
  }
  std::vector<std::string> left;
  for (const auto& server : removed->Servers) {
    auto connection = connectFleetServer(deps, server);
    base::Status done = connection ? connection->remote.members(false, removed->Creds)
                                   : base::Fail(connection.error());
    if (done) {
      // Recorded only after the server has dropped the credential. If the recording fails, the
      // server counts as not done and is named at the end, so that a repeated run visits it again.
      auto recorded = deviceCall(ctx, deps, FleetRequest{.Action = "device_rm", .Name = person,
                                                         .ServerID = server.ID, .Device = device});
      if (!recorded) done = base::Fail(fleetRequestError(recorded.error()));
    }
    if (!done) {
      out << fmt::format("✗ {}: {}\n", server.Name, done.error().message());
      left.push_back(server.Name);
      continue;
    }
    out << fmt::format("✓ {} no longer accepts that device\n", server.Name);
  }
  fleetIssueAndSay(ctx, deps);
  // The device is gone from the Guardian either way, but the command fails as long as a server may
  // still accept the credential, so that scripts notice.
  if (!left.empty()) {
    return base::Fail(base::Error(fmt::format(
        "the device is removed, but its credential may still be on {}; run the same command again "
        "once that is reachable",
        base::JoinStrings(left, ", "))));
  }
  out << "✓ that device is cut off; the person's other devices keep working\n";
  return base::Ok();
}

// The keys are the ones the --json help text promises. The caller adds the line break.
std::string fleetDeviceAddedJSON(const fleetDeviceAdded& added) {
  base::json::Object object;
  object.Add("member", added.Member).Add("device", added.Device).Add("code", added.Code);
  return encoded(object);
}

std::string fleetNeedsSSHJSON(const fleetNeedsSSHError& needs) {
  base::json::Object object;
  object.Add("code", std::string(kNeedsSSHCode)).Add("servers", base::json::ArrayOf(needs.Servers));
  return encoded(object);
}

// Prefers the person behind sudo to the account running the command, then the full name to the
// login. With root current and a user behind sudo with login mira and a blank full name, the
// result is "mira". Once a sudo user is known, the current account is not consulted, even if the
// former has no usable name.
std::string adminNameFrom(const std::optional<localUser>& current, const std::optional<localUser>& behind_sudo) {
  const std::optional<localUser>& user = behind_sudo ? behind_sudo : current;
  if (!user) return "me";
  if (const std::string_view full = base::TrimSpace(user->full_name); !full.empty()) return std::string(full);
  if (!user->login.empty()) return user->login;
  return "me";
}

namespace {

// Copies the strings out of the entry, because getpwuid and getpwnam may both return the same
// static storage and localAdminName calls one after the other.
std::optional<localUser> userFrom(const passwd* entry) {
  if (entry == nullptr) return std::nullopt;
  // The comment field's first part is the full name.
  std::string gecos = entry->pw_gecos != nullptr ? entry->pw_gecos : "";
  // "Mira K,Room 4" gives "Mira K". Without a comma find returns npos and the whole field is
  // taken.
  return localUser{entry->pw_name != nullptr ? entry->pw_name : "", gecos.substr(0, gecos.find(','))};
}

}  // namespace

std::string localAdminName() {
  const std::optional<localUser> current = userFrom(::getpwuid(::getuid()));
  std::optional<localUser> behind;
  const char* sudo_user = std::getenv("SUDO_USER");
  const std::string invoking(sudo_user != nullptr ? base::TrimSpace(sudo_user) : "");
  // Looked up only if SUDO_USER names someone other than the current account. An unknown name
  // gives nullopt, and the current account is used after all.
  if (!invoking.empty() && (!current || invoking != current->login)) behind = userFrom(::getpwnam(invoking.c_str()));
  return adminNameFrom(current, behind);
}

// A variable, not a plain function, so the source of the names can be replaced.
std::function<base::Result<std::vector<std::string>>(const base::Context&)> localServerNames =
    [](const base::Context& ctx) -> base::Result<std::vector<std::string>> {
  const guardianapi::Client client{std::string(guardianapi::kGuardianSocketPath)};
  auto list = client.ListServers(ctx);
  if (!list) return base::Fail(settingsRequestError(list.error()));
  // An older-style single server has no list entry, and devices need a name to refer to, so the
  // Guardian is asked to give it one. With neither a list nor a single server, the result is an
  // empty list and not an error.
  if (list->Servers.empty() && list->SingleServer) {
    auto named = client.NameSingleServer(ctx, "");
    // A failed call and an empty result get the same advice, since the user can cure both by
    // adding a named server.
    if (!named || named->Servers.empty()) {
      return base::Fail(base::Error(
          "devices need a named server: add yours to the server list first (trelm server add <link> --name <name>)"));
    }
    list = std::move(named);
  }
  std::vector<std::string> names;
  for (const auto& server : list->Servers) names.push_back(server.Name);
  return names;
};

namespace {

// The question goes to stderr so that it does not mix with a code printed on stdout.
base::Result<std::string> askLogin(const std::string& server) {
  std::cerr << fmt::format("How do I log in to {} over ssh? (e.g. root@1.2.3.4): ", server) << std::flush;
  std::string line;
  // A last line without a line break sets end of file but still holds text, so it is accepted;
  // only end of input with nothing read is an error.
  if (!std::getline(stdinLines(), line) && line.empty()) {
    return base::Fail(base::Error("reading the ssh login: end of input"));
  }
  return std::string(base::TrimSpace(line));
}

// With --json, stdout carries nothing but one JSON line: progress goes to stderr and no question
// is asked. Without it, progress and the code share the command's normal output.
base::Status deviceAddAction(Invocation& inv) {
  const bool json = inv.Bool("json");
  fleetDeviceOptions options{.For = inv.String("for"), .Name = inv.String("name"), .AdminName = localAdminName()};
  auto logins = parseFleetSSHFlags(inv.StringList("ssh"));
  if (!logins) return base::Fail(logins.error());
  options.SSH = std::move(*logins);
  // Left unset when no person can answer, in which case loginsFor reports the missing servers
  // instead of blocking on input.
  if (!json && fdIsTerminal(stdin)) options.Ask = askLogin;
  const std::string format(base::TrimSpace(inv.String("format")));
  // Refused before the server list is read, so a mistyped format cannot use up a device.
  if (!format.empty() && format != "link") {
    return base::Fail(base::Error("--format only accepts link (the code as text); leave it off for a QR code"));
  }
  auto local = localServerNames(inv.context());
  if (!local) return base::Fail(local.error());
  std::optional<fleetDeviceAdded> added;
  const fleetCodeOptions code_options{.Format = format, .Invert = inv.Bool("qr-invert")};
  auto done = withFleetSSH(
      [&](const fleetAdminDeps& deps) -> base::Status {
        auto result = runFleetDeviceAdd(inv.context(), deps, *local, options);
        if (!result) return base::Fail(result.error());
        added = *result;
        if (json) return base::Ok();
        // deps is const here, so the output is changed on a copy.
        fleetAdminDeps shown = deps;
        shown.out = &inv.out();
        auto drawn = renderFleetCode(shown, added->Member, added->Code, code_options);
        if (!drawn) return drawn;
        inv.out() << "This code adds one device only. Do not show it while sharing your screen.\n";
        return base::Ok();
      },
      json ? &std::cerr : &inv.out());
  if (!done) {
    const auto* needs = base::As<fleetNeedsSSHError>(done.error());
    // Missing logins are an expected answer for a program: it gets the server names on stdout and
    // exit status 2, can ask for the logins itself and run the command again. Other failures are
    // returned unchanged.
    if (json && needs != nullptr) {
      inv.out() << fleetNeedsSSHJSON(*needs) << "\n";
      return base::Fail(ExitCodeError("", 2));
    }
    return done;
  }
  // added holds a value here, because the lambda sets it before each of its successful returns.
  if (json) inv.out() << fleetDeviceAddedJSON(*added) << "\n";
  return base::Ok();
}

base::Status deviceRmAction(Invocation& inv) {
  // Kept ahead of withFleetSSH so that a wrong count touches nothing. A name with spaces has to be
  // quoted to count as one argument.
  if (inv.Args().size() != 2) return base::Fail(base::Error(std::string(kRmUsage)));
  return withFleetSSH(
      [&](const fleetAdminDeps& deps) { return runFleetDeviceRm(inv.context(), deps, inv.Args()[0], inv.Args()[1]); },
      &inv.out());
}

base::Status deviceRenameAction(Invocation& inv) {
  if (inv.Args().size() != 3) return base::Fail(base::Error(std::string(kRenameUsage)));
  // Renaming changes no server, so it needs no ssh. Filling in just the client and output is
  // enough, because deviceCall uses only the client.
  return withFleetClient(inv.context(), [&](const base::Context& ctx, fleetClient& client) -> base::Status {
    const fleetAdminDeps deps{.client = &client, .out = &inv.out()};
    auto renamed = deviceCall(ctx, deps, FleetRequest{.Action = "device_rename", .Name = inv.Args()[0],
                                                      .Device = inv.Args()[1], .DeviceName = inv.Args()[2]});
    if (!renamed) return base::Fail(fleetRequestError(renamed.error()));
    inv.out() << "✓ renamed\n";
    return base::Ok();
  });
}

}  // namespace

// add declares flags and no positional arguments; the person comes from --for. rm and rename
// accept any number of words from the parser, and their actions check the exact count.
Command fleetDeviceCommand() {
  return Command{
      .word = "device",
      .usage = "the devices of the people in your fleet (each device has its own credential and can be "
               "removed on its own)",
      .subcommands =
          {
              Command{
                  .word = "add",
                  .usage = "show a code that adds one device (yours unless --for); sets things up on first use",
                  .flags = {TextFlag("for", "", "whose device it is (a person in your fleet, or a new one)"),
                            TextFlag("name", "", "a name for the device, e.g. \"Mira's iPhone\""),
                            ListFlag("ssh", "how to log in to a server that is not set up yet: "
                                            "<server>=<user@host> (repeatable)"),
                            TextFlag("format", "",
                                     "link: print the code as text instead of a QR code (it carries the "
                                     "device's credential)"),
                            BoolFlag("qr-invert", "invert the QR code for a dark terminal"),
                            BoolFlag("json", "print {member, device, code} as JSON (for the trelm menu); never asks")},
                  .action = deviceAddAction,
              },
              Command{
                  .word = "rm",
                  .usage = "remove one device: deletes its credential from every server over ssh",
                  .args = "<person> <device id|shared>",
                  .arguments = Arguments::kAny,
                  .action = deviceRmAction,
              },
              Command{
                  .word = "rename",
                  .usage = "rename a device",
                  .args = "<person> <device id> <new name>",
                  .arguments = Arguments::kAny,
                  .action = deviceRenameAction,
              },
          },
  };
}

}  // namespace trelm::cli
