/*
 * Runs ssh and scp as child processes and builds the options they share. run and runInput both end
 * in exec, which differs by mode: interactive runs show error lines live and may hand the child
 * the terminal, others collect standard error and fold it into the returned error. Standard output
 * is captured in both modes.
 */
#include "cli/remote/ssh_runner.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "cli/shared/output.h"

namespace trelm::cli {

// Wraps the command in a shell that opens the terminal: "ssh" with "host" becomes /bin/sh -c '...'
// ssh host, where $0 is ssh and "$@" is host. exec replaces the shell, so the exit status is the
// program's own. The old path must go into the arguments before it is overwritten.
void readTerminal(base::ProcessSpec& spec) {
  spec.args.insert(spec.args.begin(), {"-c", "exec \"$0\" \"$@\" </dev/tty", spec.path});
  spec.path = "/bin/sh";
}

deploy::RemoteOutput deployRunner::exec(const std::string& program, const std::vector<std::string>& args,
                                        const std::optional<std::string>& input) const {
  base::ProcessSpec spec{.path = program, .args = args, .env_add = env};
  if (input) {
    spec.stdin_data = *input;
  }
  std::string errors;
  std::mutex errors_mu;
  spec.stdout_to = base::Output::Capture();
  if (interactive) {
    // The person sees ssh's and the remote tools' complaints as they come.
    spec.stderr_to = base::Output::Lines([&](std::string_view line) {
      std::lock_guard lock(errors_mu);
      std::cerr << line << "\n" << std::flush;
      errors.append(line).push_back('\n');
    });
  } else {
    spec.stderr_to = base::Output::Capture();
  }
  if (interactive && !input && fdIsTerminal(stdin)) {
    // Without input, ssh reads the person's terminal itself, for a password prompt or a
    // remote sudo: the child's standard input is the controlling terminal.
    readTerminal(spec);
  }
  auto started = base::Process::Start(base::Context::Background(), std::move(spec));
  if (!started) return {"", base::Fail(started.error())};
  std::unique_ptr<base::Process> child = std::move(*started);
  const base::ProcessResult result = child->Wait();
  // In interactive mode the line callback has already filled errors; otherwise the text comes from
  // the captured result.
  if (!interactive) errors = result.error_output;
  base::Status status = result.Exit();
  const std::string_view said = base::TrimSpace(errors);
  // Interactive runs skip this, since the person has already seen these lines.
  if (!status && !interactive && !said.empty()) status = base::Fail(base::Errorf("{}: {}", status.error(), said));
  return {result.output, std::move(status)};
}

deploy::RemoteOutput deployRunner::run(const std::string& program, const std::vector<std::string>& args) const {
  return exec(program, args, std::nullopt);
}

deploy::RemoteOutput deployRunner::runInput(const std::string& input, const std::string& program,
                                            const std::vector<std::string>& args) const {
  return exec(program, args, input);
}

std::vector<std::string> deploySSHOptions(const sshOptionParams& params) {
  std::vector<std::string> options;
  auto add = [&](std::string setting) { options.insert(options.end(), {"-o", std::move(setting)}); };
  // ssh expands "%C" to a hash of the connection's details, giving each target its own socket; "c"
  // is one fixed name for the folder.
  const std::string control = (std::filesystem::path(params.ControlDir) / (params.PerTarget ? "%C" : "c")).string();
  add("ControlMaster=auto");
  // The quotes keep a path with spaces together as one value.
  add(fmt::format("ControlPath=\"{}\"", control));
  add("ControlPersist=120");
  add("ConnectTimeout=15");
  add("ServerAliveInterval=15");
  // A host seen for the first time is recorded, but a changed key is still refused.
  add("StrictHostKeyChecking=accept-new");
  if (!params.KnownHosts.empty()) add(fmt::format("UserKnownHostsFile=\"{}\"", params.KnownHosts));
  if (params.Port > 0) add(fmt::format("Port={}", params.Port));
  // Password wins when both flags are set: BatchMode would turn off the prompt that a password
  // needs.
  if (params.Password) {
    add("PubkeyAuthentication=no");
    add("PreferredAuthentications=keyboard-interactive,password");
    add("NumberOfPasswordPrompts=1");
  } else if (params.Menu) {
    add("BatchMode=yes");
  }
  return options;
}

}  // namespace trelm::cli
