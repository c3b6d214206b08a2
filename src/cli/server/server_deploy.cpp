/*
 * Deploys a server from this machine to a host over ssh, then hands the client link it gets back
 * to the local side. serverDeployAction reads the flags, makes a temporary ssh control folder and
 * fills deployDeps with functions that start the programs; runServerDeploy wraps those in an
 * sshSession and hooks for deploy::Run. The links travel as one string, "main --udp udp", which
 * applyDeployedLink splits again to update the Guardian's list or run the local setup. With --json
 * the same dependencies go to runDeployForMenu, which reports events instead. Much is captured by
 * reference, so the order of declarations in serverDeployAction decides what is still alive during
 * clean-up.
 */
#include "cli/server/server_deploy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/defer.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/guardian/guardian_call.h"
#include "cli/remote/ssh_control_folder.h"
#include "cli/shared/flags_after_args.h"
#include "cli/shared/output.h"
#include "config/config.h"
#include "deploy/commands.h"
#include "guardianapi/client.h"
#include "install/replace_binary.h"
#include "serverhost/links.h"
#include "setup/servers.h"
#include "sshpass/server.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kSudoPrefix = "sudo ";

// The running executable: ssh's askpass program and the local setup.
base::Result<std::string> ownExecutable() {
  // Both lookups use the error_code overloads, so a failure comes back as the Result's error and
  // not as an exception.
  std::error_code unreadable;
  const auto reported = std::filesystem::read_symlink("/proc/self/exe", unreadable);
  std::error_code no_working_dir;
  const auto working = std::filesystem::current_path(no_working_dir);
  if (unreadable || no_working_dir) {
    return base::Fail(base::Error("the path of the running trelm executable could not be found"));
  }
  return install::selfExecutablePath(reported.string(), working.string());
}

// The options come first because ssh and scp stop reading options at the "--" that callers put at
// the head of args: {"-p", "2222"} with {"--", "root@host", "id"} gives -p 2222 -- root@host id.
std::vector<std::string> withOptions(const std::vector<std::string>& options, std::vector<std::string> args) {
  std::vector<std::string> all = options;
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return all;
}

// Every remote step as one ssh call over the shared master connection. "--" ends ssh's
// options, so no target can be read as one.
class sshSession : public deploy::Session {
 public:
  // Keeps references only, so options and deps must outlive the session.
  sshSession(const deployOptions& options, const deployDeps& deps) : options_(options), deps_(deps) {}

  deploy::RemoteOutput Run(const std::string& script, const std::optional<std::string>& input, bool tty) override {
    // Input goes through runInput and takes no terminal: tty is not looked at on this path.
    if (input && deps_.runInput) {
      return deps_.runInput(*input, "ssh", withOptions(options_.SSHOptions, {"--", options_.Host, script}));
    }
    std::vector<std::string> args;
    // "-t" asks ssh for a remote terminal and has to stand before "--", or ssh would take it for
    // the host.
    if (tty) args.push_back("-t");
    args.insert(args.end(), {"--", options_.Host, script});
    return deps_.run("ssh", withOptions(options_.SSHOptions, std::move(args)));
  }

 private:
  const deployOptions& options_;
  const deployDeps& deps_;
};

// Reads the whole file into memory, in binary mode, and returns its SHA-256 as hex.
base::Result<std::string> fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}: cannot read it", path));
  std::stringstream data;
  data << in.rdbuf();
  return base::Sha256Hex(data.str());
}

// The upload route: a verified local executable copied to the host's private folder.
std::function<base::Result<std::string>(const std::string&, const std::string&)> uploadFallback(
    const deployOptions& options, const deployDeps& deps) {
  // An empty function tells the hooks that there is no upload route; runServerDeploy passes it on
  // as it is.
  if (!deps.fetchBinary) return {};
  // The returned function refers to options and deps, so both must still exist when deploy::Run
  // calls it.
  return [&options, &deps](const std::string& arch, const std::string& remote_path) -> base::Result<std::string> {
    auto local = deps.fetchBinary(arch);
    if (!local) return base::Fail(base::Errorf("preparing the linux/{} trelm binary: {}", arch, local.error()));
    std::error_code ignored;
    // Removes the whole folder around the fetched file, on success and on failure alike.
    // fetchBinary must therefore put the file in a folder that holds nothing else worth keeping.
    base::Defer remove_local([&] { std::filesystem::remove_all(std::filesystem::path(*local).parent_path(), ignored); });
    // Taken from the local file before the copy, so the digest returned describes what was sent
    // and not what arrived.
    auto digest = fileSha256(*local);
    if (!digest) return base::Fail(base::Errorf("preparing the linux/{} trelm binary: {}", arch, digest.error()));
    // scp gets the same connection options as ssh, and the destination in its host:path form.
    deploy::RemoteOutput copied =
        deps.run("scp", withOptions(options.SSHOptions, {"--", *local, fmt::format("{}:{}", options.Host, remote_path)}));
    if (!copied.status) return base::Fail(base::Errorf("uploading the binary: {}", copied.status.error()));
    return *digest;
  };
}

// Adds a newline only where the text lacks one, and flushes so that progress shows at once even
// when stdout is a pipe.
void printLine(std::string_view line) {
  std::cout << line;
  if (!line.ends_with('\n')) std::cout << '\n';
  std::cout << std::flush;
}

// Adds the server through the Guardian's socket and prints the confirmation only after the call
// succeeded. A failure is returned without printing, and applyDeployedLink turns it into a
// warning.
base::Status addDeployedServer(const base::Context& ctx, std::string_view name, std::string_view main,
                               std::string_view udp) {
  const guardianapi::Client client{std::string(guardianapi::kGuardianSocketPath)};
  const guardianCall call{.socket = std::string(guardianapi::kGuardianSocketPath),
                          .what = "add the server to its list",
                          .bound = std::chrono::seconds(10)};
  // AddServer yields only a status while this call is made for a value, so the bool is a filler:
  // it is true whenever the call succeeds.
  auto added = callGuardian<bool>(ctx, call, [&](const base::Context& bounded) -> base::Result<bool> {
    if (auto status = client.AddServer(bounded, name, main, udp); !status) return base::Fail(status.error());
    return true;
  });
  if (!added) return base::Fail(added.error());
  std::cout << fmt::format("✓ Added to the server list as {} (the one you are using did not change)\n", name)
            << fmt::format("  To switch to it: trelm server use {}\n", name) << std::flush;
  return base::Ok();
}

// The Guardian's list, this machine's configuration and the setup child as the command line
// reaches them.
localConfigDeps liveLocalConfig(const base::Context& ctx) {
  // The functions stored here hold ctx by reference, so the result must not outlive the context.
  localConfigDeps deps;
  deps.root = ::geteuid() == 0;
  deps.addToList = [&ctx](std::string_view name, std::string_view main, std::string_view udp) {
    return addDeployedServer(ctx, name, main, udp);
  };
  deps.ownExecutable = ownExecutable;
  deps.runSetup = [&ctx](const std::string& self, const std::vector<std::string>& args) -> base::Status {
    base::ProcessSpec spec{.path = self, .args = args};
    // The child writes straight to this process's stdout and stderr, so its messages appear as
    // they come and are not collected here.
    spec.stdout_to = base::Output::Inherit();
    spec.stderr_to = base::Output::Inherit();
    // The child gets the terminal for reading only when stdin is one; with piped or redirected
    // input spec is left without it.
    if (fdIsTerminal(stdin)) {
      readTerminal(spec);
    }
    // There are two ways to fail: the process could not be run, which is the error of ran, or it
    // ran and its Exit() status reports the failure.
    auto ran = base::RunProcess(ctx, std::move(spec));
    return ran ? ran->Exit() : base::Fail(ran.error());
  };
  deps.nameServer = [](std::string_view name) { return setup::MigrateLegacyServer(config::kDefaultPath, name); };
  deps.out = &std::cout;
  return deps;
}

// Ends the shared master connection and removes its folder.
void closeControlDir(const std::string& dir, const deployOptions& options) {
  // A fresh runner is needed because the one in serverDeployAction is declared after the clean-up
  // and is already destroyed when this runs. The exit request comes before the folder is removed,
  // since ssh reaches the master through its control socket. Its result is ignored: no master may
  // have been started, and the folder has to go either way.
  deployRunner plain;
  plain.run("ssh", withOptions(options.SSHOptions, {"-O", "exit", "--", options.Host}));
  if (auto removed = removeSSHControlFolder(dir); !removed) {
    std::cerr << fmt::format("⚠️  {}\n", removed.error().message());
  }
}

// The Guardian's client as the menu's mode uses it.
class guardianLister : public deployLister {
 public:
  base::Status AddServer(const base::Context& ctx, std::string_view name, std::string_view link,
                         std::string_view udp) override {
    return client_.AddServer(ctx, name, link, udp);
  }
  base::Result<guardianapi::ServerListResponse> ListServers(const base::Context& ctx) override {
    return client_.ListServers(ctx);
  }
  base::Result<guardianapi::ServerListResponse> ProbeServers(const base::Context& ctx, std::size_t count) override {
    return client_.ProbeServers(ctx, count);
  }
  base::Status ReplaceServer(const base::Context& ctx, std::string_view name, std::string_view link,
                             std::string_view udp) override {
    return client_.ReplaceServer(ctx, name, link, udp);
  }

 private:
  guardianapi::Client client_{std::string(guardianapi::kGuardianSocketPath)};
};

// The command's flags, written before the target or after it ("deploy root@vps --name tokyo").
class deployFlagValues {
 public:
  deployFlagValues(Invocation& inv, trailingFlags trailing) : inv_(inv), trailing_(std::move(trailing)) {}

  // A flag written after the target wins over the same flag before it; without one, the value
  // comes from the Invocation. Bool and Int follow the same order.
  std::string String(std::string_view name) const {
    const auto found = trailing_.values.find(name);
    return found != trailing_.values.end() ? found->second : inv_.String(name);
  }
  bool Bool(std::string_view name) const {
    const auto found = trailing_.values.find(name);
    return found != trailing_.values.end() ? found->second == "true" : inv_.Bool(name);
  }
  // Trailing flags arrive as text and are parsed here. The whole text must be a decimal number
  // that fits an int: "2222" gives 2222, while "22x", "+22" and an empty text are errors.
  base::Result<int> Int(std::string_view name) const {
    const auto found = trailing_.values.find(name);
    if (found == trailing_.values.end()) return static_cast<int>(inv_.Int(name));
    int value = 0;
    const std::string& text = found->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return base::Fail(base::Errorf("invalid value {} for flag --{}", base::Quote(text), name));
    }
    return value;
  }
  const std::vector<std::string>& Positional() const { return trailing_.positional; }

 private:
  Invocation& inv_;
  trailingFlags trailing_;
};

}  // namespace

// Takes the first line only and drops its line ending, so "secret\r\n" gives "secret"; spaces are
// kept as part of the password. An empty line or empty input is an error.
base::Result<std::string> readPasswordLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // Only bad() counts as a read error. Reaching the end of input is fine, so a password without a
  // final newline is accepted.
  if (in.bad()) return base::Fail(base::Error("read error"));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return base::Fail(base::Error("the password is empty"));
  return line;
}

std::pair<std::string, std::string> splitDeployedLink(std::string_view links) {
  const std::vector<std::string_view> fields = base::Fields(links);
  std::string main;
  std::string udp;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The value is consumed together with its flag, so the UDP link cannot be mistaken for the
    // main one. A "--udp" at the very end has no value and is passed over.
    if (fields[i] == "--udp" && i + 1 < fields.size()) {
      udp = std::string(fields[++i]);
    } else if (main.empty() && fields[i].starts_with("trelm://")) {
      main = std::string(fields[i]);
    }
  }
  return {main, udp};
}

std::string deployAddress(std::string_view target) {
  const auto at = target.rfind('@');
  return std::string(at == std::string_view::npos ? target : target.substr(at + 1));
}

// Tries up to three ways to use the link. A given name goes to the server list first, and success
// there ends the work with the local config untouched. Otherwise root runs the setup itself, and
// other users get the commands to type. Printing the commands counts as success, because the
// remote host is already deployed.
base::Status applyDeployedLink(std::string_view links, std::string_view name, const localConfigDeps& deps) {
  std::ostream& out = *deps.out;
  out << "• The remote host is ready, and the client link was retrieved\n" << std::flush;
  const auto [main, udp] = splitDeployedLink(links);
  if (!base::TrimSpace(name).empty()) {
    auto added = deps.addToList(base::TrimSpace(name), main, udp);
    if (added) return base::Ok();
    // No return here: after this warning the link still takes the setup route below.
    out << fmt::format("⚠ It could not be added to the server list automatically: {}\n", added.error().message());
  }
  const std::string setup_line = serverhost::setupCommandLine(main, udp);
  if (!deps.root) {
    out << fmt::format("\nNext (needs root):\n  {}\n  trelm up\n", setup_line) << std::flush;
    return base::Ok();
  }
  // Root is already root: the line to run by hand is the same without sudo.
  const std::string root_line = setup_line.starts_with(kSudoPrefix) ? setup_line.substr(kSudoPrefix.size()) : setup_line;
  auto self = deps.ownExecutable();
  if (!self) {
    out << fmt::format("\nNext:\n  {}\n  trelm up\n", root_line) << std::flush;
    return base::Ok();
  }
  out << "• Writing the local config (trelm setup)…\n" << std::flush;
  std::vector<std::string> args = {"setup"};
  // The flag goes before the main link, so the child sees setup --udp UDP MAIN, or just setup MAIN
  // when there is no UDP link.
  if (!udp.empty()) args.insert(args.end(), {"--udp", udp});
  args.push_back(main);
  if (auto ended = deps.runSetup(*self, args); !ended) {
    return base::Fail(base::Errorf("could not write the local config: {} (you can run {} by hand)", ended.error(),
                                   root_line));
  }
  // setup names the one server by its address; the name asked for wins.
  if (const std::string_view wanted = base::TrimSpace(name); !wanted.empty()) {
    // The config is already written at this point, so a failed rename is only a warning and the
    // deploy still ends well.
    if (auto named = deps.nameServer(wanted); !named) {
      out << fmt::format("⚠ The server could not be named {} in the local config: {}\n", wanted,
                         named.error().message());
    }
  }
  out << "\n✅ Deployed. Next: trelm up\n" << std::flush;
  return base::Ok();
}

// Connects the caller's dependencies to deploy::Run and passes on the links it returns. The
// session and the upload hook refer to options and deps, which stay valid because the run ends
// before this function returns.
base::Status runServerDeploy(const deployOptions& options, const deployDeps& deps) {
  if (base::TrimSpace(options.Host).empty()) {
    return base::Fail(base::Error("the target host is missing (it looks like root@1.2.3.4)"));
  }
  sshSession session(options, deps);
  deploy::Hooks hooks;
  hooks.Step = deps.step;
  // An empty deps.out means printing to stdout. A caller that wants silence has to pass a function
  // that does nothing.
  hooks.Say = deps.out ? deps.out : std::function<void(std::string_view)>(printLine);
  hooks.HasTTY = deps.hasTTY;
  // Tells the deploy whether the session has a way to feed a script's stdin, which sshSession::Run
  // does only through runInput.
  hooks.CanFeedStdin = static_cast<bool>(deps.runInput);
  hooks.FetchBinary = deps.remoteFetch;
  hooks.LocalFallback = uploadFallback(options, deps);
  const deploy::Options run_options{.Target = options.Host,
                                    .Address = deployAddress(options.Host),
                                    .Protocol = options.Protocol,
                                    .SNI = options.SNI,
                                    .Port = options.Port,
                                    .Force = options.Force,
                                    .Password = options.Password};
  auto result = deploy::Run(run_options, session, hooks);
  if (!result) return base::Fail(result.error());
  // Called before the local config is written, so the caller has the result even if that later
  // step fails.
  if (deps.onResult) deps.onResult(*result);
  const std::string links = result->UDP.empty() ? result->Main : fmt::format("{} --udp {}", result->Main, result->UDP);
  return deps.writeLocalConfig ? deps.writeLocalConfig(links) : base::Ok();
}

base::Status serverDeployAction(Invocation& inv) {
  // A target that ssh would read as an option ("-oProxyCommand=…") is refused before any
  // process starts: after "--" it is no flag here, and it is never handed to ssh.
  const bool option_like = !inv.Args().empty() && base::TrimSpace(inv.Args().front()).starts_with('-');
  // An option-like first argument skips the flag parsing and is kept as a positional, so the check
  // on the target below answers it with the usage text.
  auto trailing = option_like ? base::Result<trailingFlags>(trailingFlags{.positional = inv.Args(), .values = {}})
                              : flagsAfterArgs(inv.Args(), {"protocol", "sni", "port", "name", "ssh-port"},
                                               {"force", "password-stdin", "json", "forget-host-key"});
  if (!trailing) return base::Fail(trailing.error());
  const deployFlagValues flags(inv, std::move(*trailing));
  const std::string target(flags.Positional().empty() ? "" : base::TrimSpace(flags.Positional().front()));
  if (target.empty() || target.starts_with('-') || flags.Positional().size() > 1) {
    return base::Fail(base::Error(std::string(kDeployUsage)));
  }
  // Both numbers are checked before the password is read and the folder is made, so a mistyped
  // port leaves nothing to clean up.
  auto port = flags.Int("port");
  if (!port) return base::Fail(port.error());
  auto ssh_port_flag = flags.Int("ssh-port");
  if (!ssh_port_flag) return base::Fail(ssh_port_flag.error());
  const bool json = flags.Bool("json");
  std::string password;
  if (flags.Bool("password-stdin")) {
    auto read = readPasswordLine(std::cin);
    if (!read) return base::Fail(base::Errorf("reading the password from stdin: {}", read.error()));
    password = std::move(*read);
  }
  std::error_code no_temp;
  std::string control = (std::filesystem::temp_directory_path(no_temp) / "trelmsshXXXXXX").string();
  // On an error temp_directory_path returns an empty path, which would leave a template relative
  // to the working directory.
  if (no_temp) control = "/tmp/trelmsshXXXXXX";
  // mkdtemp writes the unique name over the X characters in place, so from here on control holds
  // the real path.
  if (::mkdtemp(control.data()) == nullptr) {
    return base::Fail(base::Errorf("creating the ssh control folder: {}", std::strerror(errno)));
  }
  ::chmod(control.c_str(), 0700);
  std::string known_hosts;
  if (json) {
    auto path = deployKnownHostsPath();
    if (!path) {
      // The deferred clean-up is not registered yet, so the folder is removed by hand; no ssh has
      // run, so there is no master to end.
      std::filesystem::remove_all(control, no_temp);
      return base::Fail(path.error());
    }
    known_hosts = *path;
  }
  const int ssh_port = *ssh_port_flag;
  // The ssh options learn only whether there is a password. Its text travels separately, in
  // options.Password and in the askpass server below.
  deployOptions options{.Host = target,
                        .Protocol = flags.String("protocol"),
                        .SNI = flags.String("sni"),
                        .Port = *port,
                        .Force = flags.Bool("force"),
                        .Name = std::string(base::TrimSpace(flags.String("name"))),
                        .SSHOptions = deploySSHOptions({.Port = ssh_port,
                                                        .ControlDir = control,
                                                        .PerTarget = false,
                                                        .KnownHosts = known_hosts,
                                                        .Password = !password.empty(),
                                                        .Menu = json}),
                        .Password = password};
  // Registered before the first ssh call, so each return below ends the master connection and
  // removes the folder. It refers to control and options, which are declared earlier and so are
  // destroyed later.
  base::Defer cleanup([&] { closeControlDir(control, options); });
  deployRunner runner{.env = {}, .interactive = !json};
  // Runs before the deploy makes its first connection. It applies in JSON mode only, where
  // known_hosts has been set.
  if (json && flags.Bool("forget-host-key")) {
    forgetDeployHostKey(known_hosts, target, ssh_port,
                        [&](const std::string& program, const std::vector<std::string>& args) {
                          return runner.run(program, args);
                        });
  }
  std::unique_ptr<sshpass::Server> askpass;
  if (!password.empty()) {
    auto self = ownExecutable();
    if (!self) return base::Fail(self.error());
    auto served = sshpass::Serve(password, *self);
    if (!served) return base::Fail(base::Errorf("starting the password hand-off for ssh: {}", served.error()));
    askpass = std::move(*served);
    // deps.run and deps.runInput hold the runner by reference, so the processes they start get
    // this environment and ssh can ask the askpass server for the password.
    runner.env = askpass->Env();
  }
  // Closed before the control folder's clean-up, on every way out.
  base::Defer close_askpass([&] {
    if (askpass) askpass->Close();
  });
  std::function<void(std::string_view)> progress;
  if (!json) progress = printLine;
  deployDeps deps;
  deps.run = [&runner](const std::string& program, const std::vector<std::string>& args) {
    return runner.run(program, args);
  };
  deps.runInput = [&runner](const std::string& input, const std::string& program,
                            const std::vector<std::string>& args) { return runner.runInput(input, program, args); };
  // JSON mode needs a function that does nothing, not an empty one: runServerDeploy would replace
  // an empty one with printLine and mix plain text into the event lines on stdout.
  deps.out = json ? std::function<void(std::string_view)>([](std::string_view) {}) : progress;
  // JSON mode reports no terminal even when stdin is one, so the deploy does not count on a person
  // to answer prompts.
  deps.hasTTY = !json && fdIsTerminal(stdin);
  const base::Context& ctx = inv.context();
  deployRelease release = builtDeployRelease(ctx);
  useRelease(deps, release, progress);
  if (json) {
    guardianLister lister;
    std::mutex out_mu;
    // The lock covers formatting, writing and flushing, so events sent from different threads come
    // out as whole lines.
    base::Status ran = runDeployForMenu(ctx, options, deps, lister, [&](const deployEvent& event) {
      std::lock_guard lock(out_mu);
      inv.out() << deployEventLine(event) << std::flush;
    });
    // The error carries exit code 1 and an empty message, so the text of ran's error is not passed
    // on here.
    if (!ran) return base::Fail(ExitCodeError("", 1));
    return base::Ok();
  }
  inv.out() << fmt::format("• Target {}\n", target) << std::flush;
  const localConfigDeps local = liveLocalConfig(ctx);
  // Set only outside JSON mode. The function refers to options and local, which both live until
  // runServerDeploy has returned.
  deps.writeLocalConfig = [&](const std::string& links) { return applyDeployedLink(links, options.Name, local); };
  return runServerDeploy(options, deps);
}

}  // namespace trelm::cli
