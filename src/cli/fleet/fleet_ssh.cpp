/*
 * Sends fleet credentials to servers over ssh and judges the answers by their text as well as by
 * exit status. A fleetSSH owns a private control folder and hands out one session per dialled
 * target, noting each target so that Close can end its master before the folder goes. A session is
 * first probed; only a passing probe yields a fleetRemote, which then writes credentials as JSON
 * to the remote command's stdin. Sessions borrow the runner of the fleetSSH that made them, and a
 * fleetRemote borrows its session, so each must outlive its borrower.
 */
#include "cli/fleet/fleet_ssh.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/remote/ssh_control_folder.h"
#include "deploy/parse.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kRemoteProgram = "/usr/local/bin/trelm server fleet-member";

class fleetSession final : public deploy::Session {
 public:
  fleetSession(const deployRunner& runner, std::vector<std::string> options, std::string target)
      : runner_(runner), options_(std::move(options)), target_(std::move(target)) {}

  // Without input the runner's plain run is used; with it, the text goes to the remote command's
  // stdin and so stays off the ssh command line.
  deploy::RemoteOutput Run(const std::string& script, const std::optional<std::string>& input,
                           bool) override {
    const std::vector<std::string> args = fleetSSHArgs(options_, target_, script);
    return input ? runner_.runInput(*input, "ssh", args) : runner_.run("ssh", args);
  }

 private:
  const deployRunner& runner_;
  std::vector<std::string> options_;
  std::string target_;
};

// Only the UUID and the password travel; the Member name of the credential is left out. The tests
// compare the text exactly, so the order of the keys matters to them.
base::json::Value credentialJson(const guardianapi::FleetCredential& cred) {
  base::json::Object object;
  object.Add("uuid", cred.UUID).Add("hy2_password", cred.HY2Password);
  return object;
}

std::string encoded(const base::json::Value& value) {
  auto text = base::json::Encode(value, {.escape_html = false});
  return text ? *text : std::string();
}

// The cause alone, or the cause and what the server printed.
base::Error runFailure(const base::Error& cause, std::string_view output) {
  const std::string_view said = base::TrimSpace(output);
  if (said.empty()) return cause;
  return base::Errorf("{}: {}", cause, said);
}

base::Error unexpectedAnswer(std::string_view output) {
  return base::Error(fmt::format("the server answered something unexpected: {}",
                                 base::Quote(base::TrimSpace(output))));
}

// The master of a control socket answers "-O exit" before it has ended; a command that
// returns meanwhile leaves it running for a moment. This long at the most is waited for it.
constexpr auto kMasterEndWait = std::chrono::seconds(3);
constexpr auto kMasterEndPoll = std::chrono::milliseconds(10);

// The process ID of the master serving target, from "Master running (pid=N)".
std::optional<pid_t> masterPID(const std::vector<std::string>& options, const std::string& target) {
  // The session's own options are reused so that ssh looks at the same control socket. Output is
  // combined because ssh prints its "Master running" line to stderr.
  base::ProcessSpec spec{.path = "ssh", .args = options};
  spec.args.insert(spec.args.end(), {"-O", "check", "--", target});
  spec.Combined();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kMasterEndWait);
  auto checked = base::RunProcess(ctx, std::move(spec));
  cancel();
  if (!checked || !checked->Success()) return std::nullopt;
  const std::string_view said = checked->output;
  const auto at = said.find("(pid=");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the five characters of "(pid=", so "Master running (pid=4711)" gives 4711, with parsing
  // ended by the bracket. Zero and negative values are dropped because kill would take them as
  // process groups.
  const long pid = std::strtol(said.data() + at + 5, nullptr, 10);
  return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

void awaitEnd(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kMasterEndWait;
  // Signal 0 delivers nothing and only asks whether the process exists. EPERM also means that it
  // exists, under another user; other errors end the wait, as does the deadline.
  while ((::kill(pid, 0) == 0 || errno == EPERM) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kMasterEndPoll);
  }
}

}  // namespace

base::Result<std::unique_ptr<fleetSSH>> fleetSSH::Create() {
  // mkdtemp overwrites the six X's in place, so the string holds the real folder name afterwards.
  std::string pattern = "/tmp/trelmfXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::Errorf("creating the ssh control folder: {}", std::strerror(errno)));
  }
  ::chmod(pattern.c_str(), 0700);
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<fleetSSH>(new fleetSSH(std::move(pattern)));
}

// The options are built from control_dir_, so that member has to stay declared before options_ in
// the class.
fleetSSH::fleetSSH(std::string control_dir)
    : control_dir_(std::move(control_dir)),
      options_(deploySSHOptions({.ControlDir = control_dir_, .PerTarget = true})) {
  runner_.interactive = true;
}

fleetSSH::~fleetSSH() { Close(); }

// The target is noted before the session exists, so a master opened by any later run is known to
// Close. Dialling the same target twice lists it twice.
std::unique_ptr<deploy::Session> fleetSSH::dial(const std::string& target) {
  {
    std::lock_guard lock(mu_);
    used_.push_back(target);
  }
  return std::make_unique<fleetSession>(runner_, options_, target);
}

// close_mu_ is held for the whole shutdown, while mu_ covers only the swap of the list, so dial is
// not blocked during the waits for masters. closed_ makes the destructor's call do nothing after
// an explicit Close.
void fleetSSH::Close() {
  // A second caller (the clean-up of a signal) returns only once the folder is gone.
  std::lock_guard closing(close_mu_);
  std::vector<std::string> used;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    used.swap(used_);
  }
  deployRunner quiet;
  for (const std::string& target : used) {
    // The process ID has to be asked for before "-O exit", since a master that is ending no longer
    // answers the check.
    const std::optional<pid_t> master = masterPID(options_, target);
    std::vector<std::string> args = options_;
    args.insert(args.end(), {"-O", "exit", "--", target});
    (void)quiet.run("ssh", args);
    if (master) awaitEnd(*master);
  }
  // The folder goes last because the masters keep their sockets in it. A failure is only printed,
  // as Close returns nothing and also runs from the destructor.
  if (auto removed = removeSSHControlFolder(control_dir_); !removed) {
    std::cerr << fmt::format("⚠️  {}\n", removed.error().message());
  }
}

std::vector<std::string> fleetSSHArgs(const std::vector<std::string>& options,
                                      std::string_view target, std::string_view script) {
  std::vector<std::string> args = options;
  args.emplace_back("--");
  args.emplace_back(target);
  args.emplace_back(script);
  return args;
}

std::string fleetMemberInput(const guardianapi::FleetCredential& cred) {
  return encoded(credentialJson(cred));
}

// Yields an array even for a single credential, which is how the server tells a batch from a lone
// object.
std::string fleetMembersInput(const std::vector<guardianapi::FleetCredential>& creds) {
  base::json::Array batch;
  for (const auto& cred : creds) batch.push_back(credentialJson(cred));
  return encoded(batch);
}

// Checks go in order: the run itself, the user ID, the server program, then sudo. For
// "1001\ntrelm-fleet-sudo=ok\nmissing or invalid uuid" the uid is "1001" and the result true; with
// "0" in front it is false.
base::Result<bool> judgeFleetProbe(std::string_view name, const deploy::RemoteOutput& probe) {
  const std::string_view output = base::TrimSpace(probe.output);
  if (!probe.status) {
    // A failed run is never judged by what little it printed.
    return base::Fail(base::Errorf("could not reach {} over ssh: {}", name,
                                   runFailure(probe.status.error(), output)));
  }
  // With no line break the whole output is taken as the user ID and rest stays empty, which the
  // next check refuses.
  const std::size_t newline = output.find('\n');
  const std::string_view uid = base::TrimSpace(output.substr(0, newline));
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
  auto needs_sudo = deploy::NeedsSudo(uid);
  if (!needs_sudo) return base::Fail(base::Errorf("{}: {}", name, needs_sudo.error()));
  // The probe sends "{}", so this complaint is the sign of a server that knows the command. The
  // script ends in "true", which is why the exit status cannot show it. The sentinel is wrapped so
  // that callers can still test for it.
  if (rest.find("missing or invalid uuid") == std::string_view::npos) {
    return base::Fail(base::Errorf("{}: {} — log in to that server and update its trelm as root "
                                   "(trelm update) first; nothing was changed on it",
                                   name, base::Error(errFleetServerTooOld)));
  }
  // The marker matters only for logins other than root.
  if (*needs_sudo && rest.find("trelm-fleet-sudo=ok") == std::string_view::npos) {
    return base::Fail(base::Error(fmt::format(
        "{}: the ssh login is not root and sudo there asks for a password (the member's "
        "credential goes in on stdin, so sudo has nowhere to read one); use a root login (--ssh "
        "root@host) or allow passwordless sudo for that user; nothing was changed on it",
        name)));
  }
  return *needs_sudo;
}

// No input is passed here, so a server that fails the probe has received no credential.
base::Result<fleetRemote> probeFleetServer(const std::string& name, deploy::Session& session) {
  auto sudo = judgeFleetProbe(name, session.Run(std::string(kFleetProbeScript), std::nullopt, false));
  if (!sudo) return base::Fail(sudo.error());
  return fleetRemote(name, session, *sudo);
}

// With sudo and add this gives "sudo -n /usr/local/bin/trelm server fleet-member add --stdin". The
// -n makes sudo fail instead of prompting, since stdin carries the credential.
std::string fleetRemote::command(bool add) const {
  return fmt::format("{}{} {} --stdin", sudo_ ? "sudo -n " : "", kRemoteProgram, add ? "add" : "rm");
}

// A clean exit is not enough: the answer must name the outcome. "Already present" and "already
// absent" count as success, so repeating a call does no harm.
base::Status fleetRemote::member(bool add, const guardianapi::FleetCredential& cred) {
  const deploy::RemoteOutput run = session_->Run(command(add), fleetMemberInput(cred) + "\n", false);
  if (!run.status) return base::Fail(runFailure(run.status.error(), run.output));
  const std::string_view said = base::TrimSpace(run.output);
  const bool understood =
      add ? said.find("member added") != std::string_view::npos ||
                said.find("member already present") != std::string_view::npos
          : said.find("member removed") != std::string_view::npos ||
                said.find("member already absent") != std::string_view::npos;
  if (!understood) return base::Fail(unexpectedAnswer(run.output));
  return base::Ok();
}

base::Status fleetRemote::batch(bool add, const std::vector<guardianapi::FleetCredential>& creds,
                                bool& predates_batches) {
  const deploy::RemoteOutput run = session_->Run(command(add), fleetMembersInput(creds) + "\n", false);
  const std::string_view said = base::TrimSpace(run.output);
  // Recognises a server that takes only single objects: newer ones mention a "non-empty array" in
  // the same complaint. This must come before the status check, because the refusal also arrives
  // as a failed run. Ok with the flag set means that nothing was applied and the caller has to
  // resend.
  if (said.find("stdin must be one line of JSON") != std::string_view::npos &&
      said.find("non-empty array") == std::string_view::npos) {
    predates_batches = true;
    return base::Ok();
  }
  if (!run.status) return base::Fail(runFailure(run.status.error(), run.output));
  if (said.find(add ? "members added " : "members removed ") == std::string_view::npos) {
    return base::Fail(unexpectedAnswer(run.output));
  }
  return base::Ok();
}

// Sends 1000 credentials as parts of 400, 400 and 200. One credential goes as a plain object,
// which older servers accept too. The first error ends the work, and parts already accepted stay
// in place.
base::Status fleetRemote::members(bool add, const std::vector<guardianapi::FleetCredential>& creds) {
  if (creds.empty()) return base::Ok();
  if (creds.size() == 1) return member(add, creds.front());
  bool predates_batches = false;
  for (std::size_t start = 0; start < creds.size() && !predates_batches;
       start += kFleetCredentialsPerLine) {
    const std::size_t end = std::min(creds.size(), start + kFleetCredentialsPerLine);
    const std::vector<guardianapi::FleetCredential> part(creds.begin() + start, creds.begin() + end);
    // A lone credential still goes as a batch here: the server answers every part alike.
    auto done = batch(add, part, predates_batches);
    if (!done) return done;
    if (predates_batches) {
      // An older server takes one credential at a time; go through them all from the start,
      // since adding or removing again is harmless.
      for (const auto& cred : creds) {
        auto single = member(add, cred);
        if (!single) return single;
      }
    }
  }
  return base::Ok();
}

}  // namespace trelm::cli
