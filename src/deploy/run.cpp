#include "deploy/run.h"

#include <fmt/format.h>

#include "base/defer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "deploy/commands.h"
#include "deploy/parse.h"

namespace trelm::deploy {
namespace {

struct Login {
  bool sudo = false;
  std::string arch;
};

// One run's fixed choices, made after the probe.
class Deployment {
 public:
  Deployment(const Options& options, Session& session, const Hooks& hooks)
      : options_(options), session_(session), hooks_(hooks) {}

  base::Result<Result> Run();

 private:
  void Step(std::string_view name) const {
    if (hooks_.Step) hooks_.Step(name);
  }
  void Say(std::string_view line) const {
    if (hooks_.Say) hooks_.Say(line);
  }
  int Port() const { return options_.Port < 1 ? kDefaultPort : options_.Port; }

  RemoteOutput Remote(const std::string& script) const;
  base::Result<Login> Probe();
  base::Status Survey(bool& reuse);
  base::Result<std::string> PrivateDir();
  base::Status GetBinary(const std::string& arch, const std::string& dir);
  base::Result<ClientLinks> Install(bool reuse, const std::string& dir);
  void Firewall();
  base::Status Start(bool reuse);

  const Options& options_;
  Session& session_;
  const Hooks& hooks_;
  bool sudo_ = false;
  bool sudo_with_password_ = false;
  std::string survey_existing_;
  // Of the uploaded file; empty when the host fetched and checked the archive itself.
  std::string uploaded_sha256_;
};

RemoteOutput Deployment::Remote(const std::string& script) const {
  if (sudo_with_password_) {
    return session_.Run(WrapSudoWithPassword(script), options_.Password + "\n", false);
  }
  return session_.Run(WrapSudo(script, sudo_), std::nullopt, sudo_ && hooks_.HasTTY);
}

base::Result<Login> Deployment::Probe() {
  Step("connect");
  RemoteOutput probe = session_.Run("id -u; uname -m", std::nullopt, false);
  if (!probe.status) return base::Fail(base::Errorf("could not connect to {}: {}", options_.Target, probe.status.error()));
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

base::Status Deployment::Survey(bool& reuse) {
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

base::Status Deployment::GetBinary(const std::string& arch, const std::string& dir) {
  if (hooks_.FetchBinary) {
    const RemoteRunner runner = [this](const std::string& script) { return Remote(script); };
    base::Status fetched = hooks_.FetchBinary(arch, runner, dir);
    if (fetched) {
      Say("• The remote host fetched the binary itself and it checks out");
      return base::Ok();
    }
    if (base::Is(fetched.error(), ErrReleaseLookup)) return base::Fail(fetched.error());
    if (!ShouldFallBackToLocalUpload(&fetched.error())) {
      return base::Fail(base::Errorf("the remote verification failed: {}", fetched.error()));
    }
    if (!hooks_.LocalFallback) {
      return base::Fail(base::Errorf("the server could not download trelm: {}", fetched.error()));
    }
    Say(fmt::format("• The remote host could not fetch it ({}), so it is downloaded here and uploaded\n",
                    fetched.error().message()));
  }
  if (!hooks_.LocalFallback) return base::Fail(base::Error("no way to get the trelm binary onto the server"));
  auto uploaded = hooks_.LocalFallback(arch, UploadPath(dir));
  if (!uploaded) return base::Fail(uploaded.error());
  uploaded_sha256_ = *uploaded;
  return base::Ok();
}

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
    return ClientLinksFromInstallOutput(linked.output);
  }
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

void Deployment::Firewall() {
  Step("firewall");
  RemoteOutput opened = Remote(FirewallCommand(Port()));
  const std::string_view said = base::TrimSpace(opened.output);
  if (!opened.status) {
    Say(fmt::format("⚠ The firewall port {} could not be opened automatically; if it is unreachable from outside, "
                    "open it by hand: {}\n",
                    Port(), opened.status.error().message()));
  } else if (!said.empty()) {
    Say(fmt::format("• {}\n", said));
  } else {
    Say("• ufw is not enabled on the remote host, so no firewall was changed (if there is a cloud security "
        "group, remember to open that port)");
  }
}

base::Status Deployment::Start(bool reuse) {
  Step("start");
  RemoteOutput started = Remote(StartCommand(reuse));
  if (!started.status) {
    Say(fmt::format("⚠ The remote service did not start by itself; log in and run trelm server start once: {}\n",
                    started.status.error().message()));
  }
  // A success with nothing listening would hand out links that lead nowhere.
  RemoteOutput serving = Remote(ServingCommand(Port()));
  if (!serving.status) {
    const std::string_view missing = base::TrimSpace(serving.output);
    return base::Fail(base::Errorf("the server was installed but its service is not running: {}",
                                   missing.empty() ? serving.status.error().message() : std::string(missing)));
  }
  return base::Ok();
}

base::Result<Result> Deployment::Run() {
  auto login = Probe();
  if (!login) return base::Fail(login.error());
  sudo_ = login->sudo;
  sudo_with_password_ = sudo_ && !options_.Password.empty() && hooks_.CanFeedStdin;
  if (sudo_) {
    Say("• The remote login is not root, so the rest runs under sudo");
    if (!hooks_.HasTTY && !sudo_with_password_) {
      Say("  (there is no terminal here, so sudo will fail if it asks for a password — set up NOPASSWD, or "
          "re-run this from a terminal)");
    }
  }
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
  cleanup.Dismiss();
  Firewall();
  if (auto started = Start(reuse); !started) return base::Fail(started.error());
  return Result{.Main = links->Main, .UDP = links->UDP, .Reused = reuse};
}

}  // namespace

base::Result<Result> Run(const Options& options, Session& session, const Hooks& hooks) {
  return Deployment(options, session, hooks).Run();
}

}  // namespace trelm::deploy
