/*
 * Starts the proxy core that the server configuration calls for and waits until it ends.
 * serveAction reads the configuration and picks sing-box or brook; each branch first obtains its
 * program under the data directory from the carried copy and version, then runs it through
 * runCore. The core's exit becomes the command's result.
 */
#include "cli/server/serve_command.h"

#include <iostream>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "provision/provision.h"
#include "serverhost/harden.h"
#include "serverhost/server_config.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kDataDir = "/var/lib/trelm";

// Runs the core with this process's streams and waits for it.
base::Status runCore(const std::string& program, std::vector<std::string> args) {
  // Inherited streams send the core's output straight to this process's own, so nothing is
  // collected here for an error message.
  auto run = base::RunProcess(base::Context::Background(),
                              {.path = program,
                               .args = std::move(args),
                               .stdout_to = base::Output::Inherit(),
                               .stderr_to = base::Output::Inherit()});
  if (!run) return base::Fail(run.error());
  return run->Exit();
}

// The core's own check of a candidate configuration file.
serverhost::configCheck singboxConfigCheck(const std::string& singbox) {
  // The path is captured by value because the returned function outlives this call and its
  // argument.
  return [singbox](const std::string& path) -> base::Status {
    base::ProcessSpec spec{.path = singbox, .args = {"check", "-c", path}};
    auto run = base::RunProcess(base::Context::Background(), std::move(spec.Combined()));
    if (!run) return base::Fail(run.error());
    if (auto status = run->Exit(); !status) {
      // The check's output is added to the exit status, so the reason the core gave for refusing
      // the file is not lost.
      return base::Fail(base::Errorf("{}: {}", status.error(), base::TrimSpace(run->output)));
    }
    return base::Ok();
  };
}

// The program must be obtained before hardening, because the candidate configuration is checked by
// running that same program.
base::Status serveSingbox() {
  auto singbox = provision::EnsureSingbox(
      {.data_dir = std::string(kDataDir),
       .carried = embedded::Singbox(),
       .carried_version = std::string(base::TrimSpace(embedded::SingboxVersion()))});
  if (!singbox) return base::Fail(base::Errorf("preparing sing-box: {}", singbox.error()));
  const std::string core_config(serverhost::kServerSingboxPath);
  if (const std::string note =
          serverhost::hardenServerConfigAtStart(core_config, singboxConfigCheck(*singbox));
      !note.empty()) {
    // A note is printed and no more: the core is started whether or not there was one.
    std::cerr << note << "\n";
  }
  return runCore(*singbox, {"run", "-c", core_config});
}

base::Status serveBrook(const serverhost::serverConfig& cfg) {
  auto brook = provision::EnsureBrook(
      {.data_dir = std::string(kDataDir),
       .carried = embedded::Brook(),
       .carried_version = std::string(base::TrimSpace(embedded::BrookVersion()))});
  if (!brook) return base::Fail(base::Errorf("preparing the runtime: {}", brook.error()));
  // brook takes its password on its command line: the interface its server gives.
  return runCore(*brook, {"server", "-l", cfg.Listen, "-p", cfg.Password});
}

}  // namespace

base::Status serveAction(Invocation& inv) {
  auto cfg = serverhost::readServerConfig(inv.String("config"));
  if (!cfg) return base::Fail(cfg.error());
  // For sing-box the configuration read here only decides the branch, and the core then runs from
  // kServerSingboxPath. Brook instead gets its listen address and password from cfg.
  if (serverhost::servedBySingbox(*cfg)) return serveSingbox();
  return serveBrook(*cfg);
}

}  // namespace trelm::cli
