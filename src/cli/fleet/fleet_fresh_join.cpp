/*
 * Takes a machine without a trelm configuration into a fleet, using only an enrollment code.
 * joinFreshMachine decodes the code, lets fleetCodeLinks choose a server and build links with the
 * person's credential, asks for agreement, checks for root, and then runs setup, up and join in
 * that order, stopping at the first failure. Those steps arrive through freshJoinDeps;
 * liveFreshJoinDeps fills it with the running application's own commands. No step that changes the
 * machine runs before the code, the answer and the rights have been checked.
 */
#include "cli/fleet/fleet_fresh_join.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <fmt/format.h>

#include "cli/shared/output.h"
#include "fleet/links.h"
#include "fleet/seal.h"
#include "trelmlink/code.h"
#include "trelmlink/enrollment.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kDefaultConfigPath = "/etc/trelm/config.yaml";
constexpr std::size_t kKeySize = 32;

// The command's own output goes straight to the terminal, so the error returned here holds only
// the exit status, such as "exit status 1".
base::Status runTree(const App& app, const base::Context& ctx, const std::vector<std::string>& argv) {
  const int status = RunApp(app, ctx, argv, std::cout, std::cerr);
  if (status != 0) return base::Fail(base::Error(fmt::format("exit status {}", status)));
  return base::Ok();
}

}  // namespace

bool machineNeedsSetup() {
  struct stat info {};
  const std::string path = resolveConfigPath(std::string(kDefaultConfigPath));
  // Only ENOENT counts. A file that exists but cannot be examined, for example for lack of
  // permission, gives false, so it is not mistaken for a fresh machine.
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

base::Result<fleetLinks> fleetCodeLinks(const std::string& code) {
  auto enrollment = trelmlink::DecodeEnrollment(code);
  if (!enrollment) return base::Fail(base::Error("that is not a trelm fleet enrollment code"));
  // Both keys must be exactly 32 bytes before they are used to open the manifest.
  if (enrollment->member_key.size() != kKeySize || enrollment->sign_pub.size() != kKeySize) {
    return base::Fail(base::Error("the enrollment code is damaged"));
  }
  auto manifest = fleet::Open(enrollment->sign_pub, enrollment->manifest, enrollment->member_key);
  // A manifest that opens correctly but belongs to another fleet is refused too, with the same
  // message.
  if (!manifest || manifest->fleet_id != enrollment->fleet_id) {
    return base::Fail(base::Error("the servers in the enrollment code are not signed by its admin"));
  }
  // The device's own credential is preferred; the shared one is used only when the code carries no
  // device credential.
  const trelmlink::EnrollCredential& cred = enrollment->device_cred ? *enrollment->device_cred : enrollment->cred;
  const fleet::Server* chosen = nullptr;
  for (const fleet::Server& server : manifest->servers) {
    // With no default the first server is taken. A default that matches no server leaves chosen
    // null, which is reported as an error instead of falling back to another server.
    if (manifest->default_id.empty() || server.id == manifest->default_id) {
      chosen = &server;
      break;
    }
  }
  if (chosen == nullptr) return base::Fail(base::Error("the enrollment code has no server in it"));
  auto links = fleet::MemberLinks(*chosen, {.uuid = cred.uuid, .hy2_password = cred.hy2_password});
  if (!links) return base::Fail(base::Error("the enrollment code's server cannot be used on this machine"));
  return fleetLinks{links->link, links->udp, chosen->name};
}

std::vector<std::string> freshSetupArgs(const fleetLinks& links) {
  std::vector<std::string> argv{"trelm", "setup"};
  // --udp is added only when there is a udp link; the main link is always the last argument.
  if (!links.udp.empty()) argv.insert(argv.end(), {"--udp", trelmlink::Encode(links.udp)});
  argv.push_back(trelmlink::Encode(links.main));
  return argv;
}

base::Status joinFreshMachine(const base::Context& ctx, const std::string& code, bool yes,
                              const fleetConfirm& confirm, const freshJoinDeps& deps, std::ostream& out) {
  // Decoded here as well as in fleetCodeLinks, because the question needs the admin's and member's
  // names and the message can say where a code comes from.
  auto enrollment = trelmlink::DecodeEnrollment(code);
  if (!enrollment) {
    return base::Fail(base::Error(
        "that is not a trelm fleet enrollment code (it starts with trelm:// and comes from the admin's Devices page)"));
  }
  auto links = fleetCodeLinks(code);
  if (!links) return base::Fail(links.error());
  if (!yes) {
    auto agreed = confirm(fmt::format(
        "Join {}'s trelm as {}? trelm is not set up on this machine yet: this sets it up with {}'s servers and "
        "turns protection on.",
        enrollment->admin, enrollment->member, enrollment->admin));
    if (!agreed) return base::Fail(base::Errorf("{}; to join without being asked: add --yes", agreed.error()));
    if (!*agreed) return base::Fail(base::Error("not joined; nothing was changed"));
  }
  // Checked after the question but before setup, so a missing sudo leaves nothing half done.
  if (!deps.root()) {
    return base::Fail(base::Error(
        "trelm is not set up on this machine yet, and setting it up needs administrator rights: run the same "
        "command again with sudo in front"));
  }
  out << fmt::format("Setting up trelm with {}'s server {}…\n", enrollment->admin, links->server);
  if (auto set_up = deps.setup(freshSetupArgs(*links)); !set_up) {
    return base::Fail(base::Errorf("setting up trelm did not finish: {}", set_up.error()));
  }
  // From here on trelm is set up, so the messages say how far the join got and what to do next.
  if (auto on = deps.up(ctx); !on) {
    return base::Fail(base::Errorf(
        "trelm is set up, but protection did not turn on: {}; turn it on with trelm up, then run this command again",
        on.error()));
  }
  if (auto joined = deps.join(ctx); !joined) {
    return base::Fail(base::Errorf(
        "trelm is set up and protecting this machine, but joining did not finish: {}; run this command again",
        joined.error()));
  }
  out << "✓ this device shows up on the admin's Devices page within a few minutes\n";
  return base::Ok();
}

// app and out are held by reference and must outlive the returned steps, while code is copied. The
// join gets true and an empty confirm, because joinFreshMachine has already settled the question.
freshJoinDeps liveFreshJoinDeps(const App& app, const std::string& code, std::ostream& out) {
  return freshJoinDeps{
      .root = [] { return ::geteuid() == 0; },
      .setup = [&app](const std::vector<std::string>& argv) { return runTree(app, base::Context::Background(), argv); },
      .up = [&app](const base::Context& ctx) { return runTree(app, ctx, {"trelm", "up"}); },
      .join = [code, &out](const base::Context& ctx) {
        std::unique_ptr<fleetClient> client = newFleetClient();
        return runFleetJoin(ctx, *client, code, true, {}, out);
      },
  };
}

}  // namespace trelm::cli
