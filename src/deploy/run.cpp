/*
 * Carries out one deployment as a fixed sequence of remote commands and stops at the first fatal
 * error. The probe decides how Remote wraps later scripts, the survey decides whether an existing
 * server is kept, and the binary then goes through a private folder into place. Steps hand results
 * on through members, so their order matters: the sudo flags must be set before Remote is first
 * called, GetBinary fills the digest that Install passes on, and KeepPort corrects the port that
 * Firewall and Start use.
 */
#include "deploy/run.h"

#include <fmt/format.h>

#include "base/defer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "deploy/commands.h"
#include "deploy/parse.h"

namespace trelm::deploy {
namespace {

// What the probe learned: whether later steps need sudo, and the architecture in the release's
// naming, for example amd64 for a host whose uname says x86_64.
struct Login {
  bool sudo = false;
  std::string arch;
};

// The lines of a remote tool's complaint as one line of a message.
std::string OneLine(std::string_view text) {
  std::string out;
  for (std::string_view line : base::Split(text, "\n")) {
    // Blank lines are dropped and single spaces join the rest, so "a\n\n  b\n" becomes "a b" and
    // an empty text stays empty.
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return out;
}

// One run's fixed choices, made after the probe.
class Deployment {
 public:
  // Keeps references only, so the options, session and hooks must outlive the object.
  Deployment(const Options& options, Session& session, const Hooks& hooks)
      : options_(options), session_(session), hooks_(hooks) {}

  base::Result<Result> Run();

 private:
  // Both callbacks are optional, and calling an empty std::function would throw, hence the test
  // here and in Say.
  void Step(std::string_view name) const {
    if (hooks_.Step) hooks_.Step(name);
  }
  void Say(std::string_view line) const {
    if (hooks_.Say) hooks_.Say(line);
  }
  // A port below 1 means none was asked for. Install passes on the raw option instead, so that the
  // installer can tell the two apart.
  int Port() const { return options_.Port < 1 ? kDefaultPort : options_.Port; }

  RemoteOutput Remote(const std::string& script) const;
  base::Result<Login> Probe();
  base::Status CheckSudoAsksNothing() const;
  base::Status Survey(bool& reuse);
  base::Result<std::string> PrivateDir();
  base::Status GetBinary(const std::string& arch, const std::string& dir);
  base::Result<ClientLinks> Install(bool reuse, const std::string& dir);
  base::Status KeepPort();
  void Firewall();
  base::Status Start(bool reuse);

  const Options& options_;
  Session& session_;
  const Hooks& hooks_;
  // Set once in Run from the probe. The second flag implies the first and makes Remote feed the
  // password on standard input.
  bool sudo_ = false;
  bool sudo_with_password_ = false;
  // What the survey found already installed, kept for the message in Install; empty on a fresh
  // host.
  std::string survey_existing_;
  // Where the server listens: the chosen port, or a kept server's own.
  int served_port_ = kDefaultPort;
  // Of the uploaded file; empty when the host fetched and checked the archive itself.
  std::string uploaded_sha256_;
};

// Runs a script with the rights the later steps need. With a password, sudo reads it from standard
// input up to the newline, so no terminal is asked for; otherwise a terminal is requested only
// when sudo is used and the caller has one.
RemoteOutput Deployment::Remote(const std::string& script) const {
  if (sudo_with_password_) {
    return session_.Run(WrapSudoWithPassword(script), options_.Password + "\n", false);
  }
  return session_.Run(WrapSudo(script, sudo_), std::nullopt, sudo_ && hooks_.HasTTY);
}

base::Result<Login> Deployment::Probe() {
  Step("connect");
  // Goes straight to the session, because whether sudo is needed is not known before this answer.
  RemoteOutput probe = session_.Run("id -u; uname -m", std::nullopt, false);
  if (!probe.status) return base::Fail(base::Errorf("could not connect to {}: {}", options_.Target, probe.status.error()));
  // Trimming first means a newline that remains must separate two values: "1000\nx86_64\n" splits
  // into 1000 and x86_64, while "1000\n" alone is refused below.
  const std::string_view text = base::TrimSpace(probe.output);
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) {
    return base::Fail(
        base::Errorf("the remote probe output could not be understood: {}", base::Quote(base::CutForMessage(text))));
  }
  auto sudo = NeedsSudo(text.substr(0, newline));
  if (!sudo) return base::Fail(sudo.error());
  auto arch = ArchFromUname(text.substr(newline + 1));
  if (!arch) return base::Fail(arch.error());
  return Login{.sudo = *sudo, .arch = *arch};
}

// A sudo that asks for a password this run does not hold would ask at every step, each a new
// ssh session whose output is captured, so its prompt never shows: found out once, here,
// before anything changes.
base::Status Deployment::CheckSudoAsksNothing() const {
  // Root needs no sudo, and a password that will be fed answers the question, so neither case is
  // checked.
  if (!sudo_ || sudo_with_password_) return base::Ok();
  const RemoteOutput checked = session_.Run(SudoCheckCommand(), std::nullopt, false);
  if (checked.status) return base::Ok();
  // Only sudo's own complaint about a password stops the run here. Another failure, such as sudo
  // not being installed, passes and is left to the first step that needs sudo.
  const std::string said = base::ToLower(checked.output + "\n" + checked.status.error().message());
  if (said.find("a password is required") == std::string::npos) return base::Ok();
  return base::Fail(base::Errorf(
      "sudo on {} asks for a password, which this run cannot give it (sudo: a password is required); run it "
      "again with --password-stdin and the password on standard input (ssh then logs in with it too), or log in "
      "as root with a key, or give this login NOPASSWD sudo",
      options_.Target));
}

// Decides between keeping and installing. An existing server is kept unless Force is set; its hold
// on the port is then expected, so holders matter only for a fresh install without Force.
base::Status Deployment::Survey(bool& reuse) {
  // The type needs its namespace because this method's name hides it. The exit status is not
  // consulted: a survey that failed halfway counts for what it printed.
  const deploy::Survey survey = ParseSurvey(Remote(SurveyCommand(Port())).output);
  survey_existing_ = survey.Existing;
  reuse = !survey.Existing.empty() && !options_.Force;
  if (!reuse && !options_.Force && !survey.PortHolders.empty()) {
    return base::Fail(base::Errorf("port {} on the server is already used by {}; nothing was changed", Port(),
                                   base::JoinStrings(survey.PortHolders, ", ")));
  }
  return base::Ok();
}

base::Result<std::string> Deployment::PrivateDir() {
  // The login user makes it, so that an upload as that user can write into it; root's steps
  // later read it. Nobody else can enter it or swap what lies in it.
  RemoteOutput made = session_.Run(PrivateDirCommand(), std::nullopt, false);
  if (!made.status) return base::Fail(base::Errorf("making a private folder on the server: {}", made.status.error()));
  return ParsePrivateDir(made.output);
}

// Tries the host's own download first and the upload from this machine second. The digest member
// stays empty after a download by the host, which is how Install knows that there is no upload to
// compare.
base::Status Deployment::GetBinary(const std::string& arch, const std::string& dir) {
  if (hooks_.FetchBinary) {
    // Lets the hook run scripts under the same sudo rules as the other steps. It captures this, so
    // it must not be used after the deployment ends.
    const RemoteRunner runner = [this](const std::string& script) { return Remote(script); };
    base::Status fetched = hooks_.FetchBinary(arch, runner, dir);
    if (fetched) {
      Say("• The remote host fetched the binary itself and it checks out");
      return base::Ok();
    }
    // Tested before the fallback question, so that the error keeps its own wording and is not
    // blamed on the host.
    if (base::Is(fetched.error(), ErrReleaseLookup)) return base::Fail(fetched.error());
    // Some failures must not be papered over by an upload: a checksum mismatch ends the run, while
    // a host that could not resolve the download site falls through.
    if (!ShouldFallBackToLocalUpload(&fetched.error())) {
      return base::Fail(base::Errorf("the remote verification failed: {}", fetched.error()));
    }
    if (!hooks_.LocalFallback) {
      return base::Fail(base::Errorf("the server could not download trelm: {}", fetched.error()));
    }
    Say(fmt::format("• The remote host could not fetch it ({}), so it is downloaded here and uploaded\n",
                    fetched.error().message()));
  }
  // Reached without a FetchBinary hook or after a failed download; in the second case the fallback
  // is already known to exist.
  if (!hooks_.LocalFallback) return base::Fail(base::Error("no way to get the trelm binary onto the server"));
  auto uploaded = hooks_.LocalFallback(arch, UploadPath(dir));
  if (!uploaded) return base::Fail(uploaded.error());
  uploaded_sha256_ = *uploaded;
  return base::Ok();
}

// The binary is put in place for a kept server too. After that, a kept server is only asked for
// its link and port, while a fresh one is installed and its links are read from the installer's
// output.
base::Result<ClientLinks> Deployment::Install(bool reuse, const std::string& dir) {
  Step("install");
  RemoteOutput placed = Remote(PlaceCommand(dir, uploaded_sha256_));
  if (!placed.status) return base::Fail(base::Errorf("putting the binary in place: {}", placed.status.error()));
  if (reuse) {
    Say(fmt::format("• This server already runs a trelm server ({}); keeping it and its keys\n", survey_existing_));
    RemoteOutput linked = Remote(LinkCommand(options_.Address));
    if (!linked.status) {
      return base::Fail(base::Errorf(
          "this server already has trelm, but its configuration could not be read (reinstall to start over): {}\n{}",
          linked.status.error(), base::TrimSpace(linked.output)));
    }
    auto links = ClientLinksFromInstallOutput(linked.output);
    if (!links) return base::Fail(links.error());
    // Must happen before Firewall and Start, which would otherwise work on the port this run asked
    // for.
    if (auto kept = KeepPort(); !kept) return base::Fail(kept.error());
    return links;
  }
  // Port goes in as given: with 0 the command carries no --port and the installer's default
  // applies.
  RemoteOutput installed = Remote(InstallCommand({.Protocol = options_.Protocol,
                                                  .SNI = options_.SNI,
                                                  .Port = options_.Port,
                                                  .Force = options_.Force,
                                                  .Address = options_.Address}));
  if (!installed.status) {
    return base::Fail(base::Errorf("the remote installation failed: {}\n{}", installed.status.error(),
                                   base::TrimSpace(installed.output)));
  }
  return ClientLinksFromInstallOutput(installed.output);
}

// A kept server keeps its port, whatever port this run asked for.
base::Status Deployment::KeepPort() {
  const RemoteOutput read = Remote(KeptPortCommand());
  // Both branches must have one type, so the failure is wrapped as a Result<int>; either kind of
  // failure then gets the same message below.
  auto port = read.status ? ParseKeptPort(read.output) : base::Result<int>(base::Fail(read.status.error()));
  if (!port) {
    return base::Fail(base::Errorf(
        "this server already has trelm, but its configuration could not be read (reinstall to start over): {}",
        OneLine(port.error().message())));
  }
  served_port_ = *port;
  // Speaks up only when a port was asked for and lost: 9000 asked and 8443 kept gives a line, port
  // 0 does not.
  if (options_.Port > 0 && options_.Port != served_port_) {
    Say(fmt::format("• It keeps its port {} (pass --force to install a new server on port {})", served_port_,
                    options_.Port));
  }
  return base::Ok();
}

// Returns nothing because a closed firewall does not end the run. A failure becomes a warning,
// output is passed on, and silence with success is taken to mean that ufw is off.
void Deployment::Firewall() {
  Step("firewall");
  RemoteOutput opened = Remote(FirewallCommand(served_port_));
  const std::string_view said = base::TrimSpace(opened.output);
  if (!opened.status) {
    Say(fmt::format("⚠ The firewall port {} could not be opened automatically; if it is unreachable from outside, "
                    "open it by hand: {}\n",
                    served_port_, opened.status.error().message()));
  } else if (!said.empty()) {
    Say(fmt::format("• {}\n", said));
  } else {
    Say("• ufw is not enabled on the remote host, so no firewall was changed (if there is a cloud security "
        "group, remember to open that port)");
  }
}

// Needs both a successful start command and a service that answers the check afterwards; either
// failure ends the run.
base::Status Deployment::Start(bool reuse) {
  Step("start");
  RemoteOutput started = Remote(StartCommand(reuse));
  if (!started.status) {
    return base::Fail(
        base::Errorf("the remote service did not start by itself; log in and run trelm server start once: {}",
                     OneLine(started.status.error().message())));
  }
  // A success with nothing listening would hand out links that lead nowhere.
  RemoteOutput serving = Remote(ServingCommand(served_port_));
  if (!serving.status) {
    // The check's own output names the cause, so it is preferred; the exit status fills in when
    // nothing was printed.
    const std::string_view missing = base::TrimSpace(serving.output);
    return base::Fail(base::Errorf("the server was {} but its service is not running: {}; see why on the server "
                                   "with: {}trelm server logs -n 50",
                                   reuse ? "kept" : "installed",
                                   missing.empty() ? OneLine(serving.status.error().message()) : OneLine(missing),
                                   sudo_ ? "sudo " : ""));
  }
  return base::Ok();
}

base::Result<Result> Deployment::Run() {
  auto login = Probe();
  if (!login) return base::Fail(login.error());
  sudo_ = login->sudo;
  // All three conditions are needed. A password that cannot be fed leaves plain sudo, which
  // CheckSudoAsksNothing then tries out.
  sudo_with_password_ = sudo_ && !options_.Password.empty() && hooks_.CanFeedStdin;
  if (sudo_) Say("• The remote login is not root, so the rest runs under sudo");
  if (auto checked = CheckSudoAsksNothing(); !checked) return base::Fail(checked.error());
  // The assumed port until KeepPort replaces it for a kept server.
  served_port_ = Port();
  bool reuse = false;
  if (auto surveyed = Survey(reuse); !surveyed) return base::Fail(surveyed.error());

  Step("download");
  auto dir = PrivateDir();
  if (!dir) return base::Fail(dir.error());
  // The install step removes the folder itself; this covers every way out before it and a
  // failure of it.
  base::Defer cleanup([&] { session_.Run(CleanupCommand(*dir), std::nullopt, false); });
  if (auto got = GetBinary(login->arch, *dir); !got) return base::Fail(got.error());
  auto links = Install(reuse, *dir);
  if (!links) return base::Fail(links.error());
  // From here the folder is gone, so a failed start must not trigger the cleanup.
  cleanup.Dismiss();
  Firewall();
  if (auto started = Start(reuse); !started) return base::Fail(started.error());
  return Result{.Main = links->Main, .UDP = links->UDP, .Reused = reuse};
}

}  // namespace

// Builds a new Deployment for each call, so no flag, port or digest carries over from an earlier
// run.
base::Result<Result> Run(const Options& options, Session& session, const Hooks& hooks) {
  return Deployment(options, session, hooks).Run();
}

}  // namespace trelm::deploy
