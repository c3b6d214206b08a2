/*
 * Points a macOS network service's DNS at one fixed address and later gives it back the servers it
 * had. Enable resolves the service, takes the folder lock, saves the current servers to a JSON
 * state file and only then changes the service; disable reads that file, restores, verifies what
 * it reads back and deletes the file last. Inspect changes nothing, and both call it to report the
 * outcome. Commands run through a DNSCommandRunner, so the logic does not depend on real
 * processes.
 */
#include "install/dns_takeover.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>

#include "base/dir.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "platform/system_command.h"

namespace trelm::install {
namespace json = base::json;

namespace {

// What a service had before the takeover. A true `empty` and an empty list mean the same to the
// code that restores and verifies: no servers were set, so the network's own apply.
struct DNSState {
  std::string service;
  std::vector<std::string> servers;
  bool empty = false;
};

base::Status Checked(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

// Scans for the two-word line "interface: en0": the key loses its colon and "en0" is returned.
// Lines with another number of words are passed over.
base::Result<std::string> DefaultDevice(const base::Context& ctx, DNSCommandRunner& runner) {
  auto output = runner.CombinedOutput(ctx, "route", {"-n", "get", "default"});
  if (!output) return base::Fail(base::Wrap(output.error(), "route -n get default"));
  for (std::string_view line : base::Split(*output, "\n")) {
    auto words = base::Fields(line);
    if (words.size() != 2) continue;
    std::string_view key = words[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    if (key == "interface") return std::string(words[1]);
  }
  // Carries errNoServiceOnTheDefaultRoute inside, which disable looks for to tell this case from a
  // command that failed.
  return base::Fail(
      base::Errorf("无法检测默认网络接口: {}", base::Error(errNoServiceOnTheDefaultRoute)));
}

// Accepts "(1) Wi-Fi" and rejects "(Hardware Port: Wi-Fi, Device: en0)", whose second character is
// not a digit. The length test comes first, so the indexing stays in range.
bool IsNetworkServiceLine(std::string_view line) {
  return line.size() > 3 && line[0] == '(' && line[1] >= '0' && line[1] <= '9';
}

// The listing gives a service's name on one line and its device on a following one, so the latest
// name is remembered until the wanted device turns up.
base::Result<std::string> ServiceForDevice(const base::Context& ctx, DNSCommandRunner& runner,
                                           const std::string& device) {
  auto output = runner.CombinedOutput(ctx, "networksetup", {"-listnetworkserviceorder"});
  if (!output) {
    return base::Fail(base::Wrap(output.error(), "networksetup -listnetworkserviceorder"));
  }
  std::string current;
  // The closing parenthesis keeps a search for "en1" from matching "en10".
  const std::string device_marker = "Device: " + device + ")";
  for (std::string_view raw : base::Split(*output, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (IsNetworkServiceLine(line)) {
      if (const auto at = line.find(") "); at != std::string_view::npos) {
        // In "(12) USB LAN" the marker is found at index 3, so the name starts at index 5.
        current = std::string(line.substr(at + 2));
      }
      continue;
    }
    if (line.find(device_marker) != std::string_view::npos && !current.empty()) return current;
  }
  return base::Fail(base::Errorf("无法从接口 {} 检测 macOS 网络服务名: {}", device,
                                 base::Error(errNoServiceOnTheDefaultRoute)));
}

// A name given by the caller is only trimmed, not looked up, and no command runs. A blank one is
// resolved through the default route.
base::Result<std::string> ResolveService(const base::Context& ctx, DNSCommandRunner& runner,
                                         std::string_view service) {
  const std::string_view trimmed = base::TrimSpace(service);
  if (!trimmed.empty()) return std::string(trimmed);
  if (auto checked = Checked(ctx); !checked) return base::Fail(checked.error());
  auto device = DefaultDevice(ctx, runner);
  if (!device) return base::Fail(device.error());
  if (auto checked = Checked(ctx); !checked) return base::Fail(checked.error());
  return ServiceForDevice(ctx, runner, *device);
}

base::Result<std::vector<std::string>> CurrentServers(const base::Context& ctx,
                                                      DNSCommandRunner& runner,
                                                      const std::string& service) {
  if (auto checked = Checked(ctx); !checked) return base::Fail(checked.error());
  auto output = runner.CombinedOutput(ctx, "networksetup", {"-getdnsservers", service});
  if (!output) {
    return base::Fail(base::Errorf("networksetup -getdnsservers {}: {}", service, output.error()));
  }
  const std::string_view text = base::TrimSpace(*output);
  std::vector<std::string> servers;
  // networksetup answers with this sentence instead of a list; an empty result is therefore a
  // success meaning no servers are set.
  if (text.empty() || text.find("There aren't any DNS Servers set") != std::string_view::npos) {
    return servers;
  }
  for (std::string_view line : base::Split(text, "\n")) {
    if (auto server = base::TrimSpace(line); !server.empty()) servers.emplace_back(server);
  }
  return servers;
}

base::Status RunNetworksetup(const base::Context& ctx, DNSCommandRunner& runner,
                             std::vector<std::string> args) {
  if (args.empty()) return base::Fail(base::Error("networksetup: missing arguments"));
  // Callers may leave out the dash: "setdnsservers" becomes "-setdnsservers", in the error text as
  // well.
  if (args[0].empty() || args[0][0] != '-') args[0] = "-" + args[0];
  if (auto checked = Checked(ctx); !checked) return checked;
  if (auto ran = runner.Run(ctx, "networksetup", args); !ran) {
    return base::Fail(
        base::Errorf("networksetup {}: {}", base::JoinStrings(args, " "), ran.error()));
  }
  return base::Ok();
}

std::vector<std::string> RestoreArgs(const DNSState& state, const std::string& service) {
  std::vector<std::string> args{"setdnsservers", service};
  if (state.empty || state.servers.empty()) {
    args.emplace_back("Empty");
  } else {
    args.insert(args.end(), state.servers.begin(), state.servers.end());
  }
  return args;
}

// Either command is enough if the other program does not exist. A program that exists but fails
// ends the flush at once, even when the earlier one worked.
base::Status FlushDNSCache(const base::Context& ctx, DNSCommandRunner& runner) {
  struct Step {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<std::string> missing;
  std::optional<base::Error> not_found;
  bool flushed = false;
  for (const Step& step :
       {Step{"dscacheutil", {"-flushcache"}}, Step{"killall", {"-HUP", "mDNSResponder"}}}) {
    if (auto checked = Checked(ctx); !checked) return checked;
    auto ran = runner.CombinedOutput(ctx, step.program, step.args);
    if (ran) {
      flushed = true;
      continue;
    }
    if (!base::Is(ran.error(), base::ErrNotFound)) {
      return base::Fail(
          base::Errorf("{} {}: {}", step.program, base::JoinStrings(step.args, " "), ran.error()));
    }
    missing.push_back(step.program);
    not_found = ran.error();
  }
  if (flushed) return base::Ok();
  // Reached only when both programs were missing, so not_found holds a value.
  return base::Fail(base::Errorf("DNS cache flush commands unavailable ({}): {}",
                                 base::JoinStrings(missing, ", "), *not_found));
}

// A missing file stays recognisable (ENOENT) through the wrapping.
base::Result<DNSState> ReadDNSState(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Errorf("读 DNS 状态 {}: {}", path, bytes.error()));
  nlohmann::json tree;
  DNSState state;
  auto f = json::ParseFields(*bytes, "dnsState", tree);
  base::Status decoded =
      f ? json::FirstFailure({f->Read("service", state.service), f->Read("servers", state.servers),
                              f->Read("empty", state.empty)})
        : base::Status(base::Fail(f.error()));
  if (!decoded) return base::Fail(base::Errorf("解析 DNS 状态 {}: {}", path, decoded.error()));
  // Without the service name there is nothing to restore the servers to.
  if (state.service.empty()) return base::Fail(base::Error("DNS 状态缺少 service"));
  return state;
}

// Separates "nothing was saved" from a file that exists but can't be read or parsed; enable and
// disable treat the second as a failure.
bool StateMissing(const base::Error& err) { return base::IsErrno(err, ENOENT); }

// Replaced atomically: a crash while writing must never leave the user's own servers
// half-written, since a corrupt file blocks every later takeover and restore.
base::Status WriteDNSState(const std::string& path, const DNSState& state) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto made = base::MkdirAll(dir, 0700); !made) {
    return base::Fail(base::Wrap(made.error(), "创建 DNS 状态目录"));
  }
  json::Object out;
  out.Add("service", state.service);
  // With no servers the list is left out: the file holds just "service" and "empty": true.
  out.AddOmitEmpty("servers", json::ArrayOf(state.servers));
  out.Add("empty", state.empty);
  auto bytes = json::Encode(out, {.indent = "  "});
  if (!bytes) return base::Fail(bytes.error());
  if (auto written = base::WriteFileAtomic(path, *bytes, {.mode = 0600}); !written) {
    return base::Fail(base::Errorf("写 DNS 状态 {}: {}", path, written.error()));
  }
  return base::Ok();
}

// Tells only that something is at the path; the contents are not parsed, and a stat failure of any
// kind counts as not saved.
bool StateSaved(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Order counts, surrounding blanks do not: a saved first and second server read back as second and
// first is a mismatch. A state without servers matches only an empty list.
bool ServersMatchState(const std::vector<std::string>& servers, const DNSState& state) {
  if (state.empty || state.servers.empty()) return servers.empty();
  if (servers.size() != state.servers.size()) return false;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (base::TrimSpace(servers[i]) != base::TrimSpace(state.servers[i])) return false;
  }
  return true;
}

// One advisory lock on the state folder for a whole takeover or restore: the Guardian, a
// forced teardown and the command line's DNS off never interleave their reads and writes of
// the state and the service.
class stateFolderLock {
 public:
  // Creates the folder if needed, since the lock is held on the folder itself. Waiting has no
  // limit of its own and ends when the lock is free or the context is done.
  static base::Result<stateFolderLock> Take(const base::Context& ctx, const std::string& state_path) {
    const std::string dir = std::filesystem::path(state_path).parent_path().string();
    if (auto made = base::MkdirAll(dir, 0700); !made) {
      return base::Fail(base::Wrap(made.error(), "创建 DNS 状态目录"));
    }
    // Close-on-exec matters: a child command that kept this descriptor would hold the lock after
    // it is closed here.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", dir, errno));
    // Owns the descriptor before the first attempt, so each failure return below closes it.
    stateFolderLock lock(fd);
    // Tries every 10 ms instead of blocking in flock, so that a cancelled context is noticed
    // between attempts.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return base::Fail(base::PathError("lock", dir, errno));
      if (auto checked = Checked(ctx); !checked) return base::Fail(checked.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lock;
  }
  // The source is left with -1, so the descriptor is closed, and the lock released, exactly once.
  stateFolderLock(stateFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  stateFolderLock& operator=(stateFolderLock&&) = delete;
  ~stateFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit stateFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Only a list of exactly the takeover address counts; the same address beside a second server does
// not.
bool PointsAtTakeover(const std::vector<std::string>& servers) {
  return servers == std::vector<std::string>{std::string(kDNSTakeoverAddress)};
}

DNSOutcome Failed(DNSStatus status, base::Error err) {
  return {std::move(status), base::Fail(std::move(err))};
}

// The real commands, each run through the macOS command seam.
class ExecDNSCommandRunner : public DNSCommandRunner {
 public:
  base::Result<std::string> CombinedOutput(const base::Context& ctx, std::string_view program,
                                           const std::vector<std::string>& args) override {
    auto result = platform::RunSystemCommand(ctx, program, args);
    if (!result) return base::Fail(result.error());
    if (auto exit = result->Exit(); !exit) return base::Fail(exit.error());
    return std::move(result->output);
  }
  base::Status Run(const base::Context& ctx, std::string_view program,
                   const std::vector<std::string>& args) override {
    auto result = platform::RunSystemCommand(ctx, program, args);
    if (!result) return base::Fail(result.error());
    std::fwrite(result->output.data(), 1, result->output.size(), stderr);
    return result->Exit();
  }
};

// A service the caller names that is not the saved one has no servers of its own saved: when
// it still points at the takeover address it gets none, the network's own DNS.
base::Status ReleaseOtherService(const base::Context& ctx, DNSCommandRunner& runner,
                                 std::string_view named, const std::string& saved_service) {
  const std::string other(base::TrimSpace(named));
  if (other.empty() || other == base::TrimSpace(saved_service)) return base::Ok();
  auto servers = CurrentServers(ctx, runner, other);
  if (!servers) return base::Fail(servers.error());
  if (!PointsAtTakeover(*servers)) return base::Ok();
  return RunNetworksetup(ctx, runner, {"setdnsservers", other, "Empty"});
}

template <typename Body>
DNSOutcome WithRealRunner(const base::Context& ctx, std::string_view service, Body body) {
  if (auto err = ctx.Err()) return {DNSStatus{}, base::Fail(*err)};
  ExecDNSCommandRunner runner;
  return body(ctx, runner, std::string(kDNSStatePath), service);
}

}  // namespace

std::unique_ptr<DNSCommandRunner> SystemDNSCommandRunner() {
  return std::make_unique<ExecDNSCommandRunner>();
}

// supported, enabled and state_saved are present in every object; the remaining fields appear only
// when they hold something.
json::Object ToJson(const DNSStatus& s) {
  json::Object out;
  out.Add("supported", s.Supported).Add("enabled", s.Enabled);
  out.AddOmitEmpty("service", s.Service).AddOmitEmpty("servers", json::ArrayOf(s.Servers));
  out.Add("state_saved", s.StateSaved);
  out.AddOmitEmpty("state_path", s.StatePath).AddOmitEmpty("detail", s.Detail);
  return out;
}

// Takes no lock. Enable and disable call it while holding theirs, and a second lock on the same
// folder through a new descriptor would wait for the first.
DNSOutcome inspectDNSDarwinContextWithRunner(const base::Context& ctx, DNSCommandRunner& runner,
                                             const std::string& state_path,
                                             std::string_view service) {
  DNSStatus status{.Supported = true, .StatePath = state_path};
  auto resolved = ResolveService(ctx, runner, service);
  if (!resolved) return Failed(status, resolved.error());
  status.Service = *resolved;
  auto servers = CurrentServers(ctx, runner, *resolved);
  if (!servers) return Failed(status, servers.error());
  status.Enabled = PointsAtTakeover(*servers);
  status.Servers = std::move(*servers);
  status.StateSaved = StateSaved(state_path);
  return {std::move(status)};
}

DNSOutcome enableDNSDarwinContextWithRunner(const base::Context& ctx, DNSCommandRunner& runner,
                                            const std::string& state_path,
                                            std::string_view service) {
  DNSStatus status{.Supported = true, .StatePath = state_path};
  auto resolved = ResolveService(ctx, runner, service);
  if (!resolved) return Failed(status, resolved.error());
  status.Service = *resolved;
  auto lock = stateFolderLock::Take(ctx, state_path);
  if (!lock) return Failed(status, lock.error());
  auto saved = ReadDNSState(state_path);
  // A repeated enable for the same service keeps the first saved state. The service may already
  // point at the takeover address by then, so saving again would lose the original servers.
  const bool keep_saved = saved && base::TrimSpace(saved->service) == base::TrimSpace(*resolved);
  if (!keep_saved) {
    // A state file that can't be read or parsed stops the takeover here, so it is not overwritten.
    if (!saved && !StateMissing(saved.error())) return Failed(status, saved.error());
    if (saved) {
      // The default route moved to another service: that one gets its own servers back first.
      if (auto restored = RunNetworksetup(ctx, runner, RestoreArgs(*saved, saved->service));
          !restored) {
        return Failed(status, restored.error());
      }
    }
    auto servers = CurrentServers(ctx, runner, *resolved);
    if (!servers) return Failed(status, servers.error());
    if (PointsAtTakeover(*servers)) {
      // Left by a takeover whose state is gone: 127.0.0.1 is not the user's own server, and
      // restoring it would pin the service to a listener that is no longer there.
      base::Log("dns_takeover service={} found pointing at {} without saved state, saved as empty",
                *resolved, kDNSTakeoverAddress);
      servers->clear();
    }
    // An empty list sets `empty`, so a later restore sends "Empty" in place of servers.
    const DNSState state{.service = *resolved, .servers = *servers, .empty = servers->empty()};
    // Written before the service is changed: if the process dies in between, the original servers
    // are on disk and a disable can restore them.
    if (auto written = WriteDNSState(state_path, state); !written) {
      return Failed(status, written.error());
    }
  }
  if (auto set = RunNetworksetup(ctx, runner,
                                 {"setdnsservers", *resolved, std::string(kDNSTakeoverAddress)});
      !set) {
    return Failed(status, set.error());
  }
  // By now the service is changed; a flush failure is reported, but the setting and the saved
  // state both stay, so a disable can still undo it.
  if (auto flushed = FlushDNSCache(ctx, runner); !flushed) return Failed(status, flushed.error());
  return inspectDNSDarwinContextWithRunner(ctx, runner, state_path, service);
}

DNSOutcome disableDNSDarwinContextWithRunner(const base::Context& ctx, DNSCommandRunner& runner,
                                             const std::string& state_path,
                                             std::string_view service) {
  DNSStatus status{.Supported = true, .StatePath = state_path};
  auto lock = stateFolderLock::Take(ctx, state_path);
  if (!lock) return Failed(status, lock.error());
  auto saved = ReadDNSState(state_path);
  // With no saved state there is nothing to restore, so disable only inspects and judges what it
  // finds.
  if (!saved && StateMissing(saved.error())) {
    DNSOutcome inspected = inspectDNSDarwinContextWithRunner(ctx, runner, state_path, service);
    if (!inspected.result) {
      // No default service and nothing saved counts as success, with only the supported flag and
      // the path filled in.
      if (base::Is(inspected.result.error(), errNoServiceOnTheDefaultRoute)) return {status};
      return inspected;
    }
    // Still at the takeover address without a record of the original servers: this fails rather
    // than picking servers itself.
    if (inspected.status.Enabled) {
      return Failed(
          inspected.status,
          base::Errorf("DNS 当前指向 trelm,但没有保存的原始 DNS 状态({})", kDNSStatePath));
    }
    return inspected;
  }
  if (!saved) return Failed(status, saved.error());
  // The saved servers belong to the service they were saved from, whatever the caller names.
  const std::string target = saved->service;
  status.Service = target;
  if (auto restored = RunNetworksetup(ctx, runner, RestoreArgs(*saved, target)); !restored) {
    return Failed(status, restored.error());
  }
  if (auto released = ReleaseOtherService(ctx, runner, service, target); !released) {
    return Failed(status, released.error());
  }
  if (auto flushed = FlushDNSCache(ctx, runner); !flushed) return Failed(status, flushed.error());
  // Reads the servers back: networksetup reporting success is not taken as proof.
  DNSOutcome inspected = inspectDNSDarwinContextWithRunner(ctx, runner, state_path, target);
  if (!inspected.result) return inspected;
  // Checked before the file is deleted, so a failed restore keeps the saved servers for another
  // try.
  if (!ServersMatchState(inspected.status.Servers, *saved)) {
    return Failed(inspected.status,
                  base::Errorf("DNS restoration verification failed for service {}", target));
  }
  std::error_code ec;
  // remove returns false without an error code when the file is already gone; only a real error
  // fails the disable.
  if (!std::filesystem::remove(state_path, ec) && ec) {
    return Failed(inspected.status,
                  base::Errorf("删除 DNS 状态 {}: {}", state_path, base::ErrnoError(ec.value())));
  }
  // The inspection ran while the file still existed, so its flag is corrected here.
  inspected.status.StateSaved = false;
  return inspected;
}

DNSOutcome InspectDNSContext(const base::Context& ctx, std::string_view service) {
  return WithRealRunner(ctx, service, inspectDNSDarwinContextWithRunner);
}

DNSOutcome EnableDNSContext(const base::Context& ctx, std::string_view service) {
  return WithRealRunner(ctx, service, enableDNSDarwinContextWithRunner);
}

DNSOutcome DisableDNSContext(const base::Context& ctx, std::string_view service) {
  return WithRealRunner(ctx, service, disableDNSDarwinContextWithRunner);
}

// Uses the background context, so no caller's deadline or cancellation applies.
DNSOutcome InspectDNS(std::string_view service) {
  return InspectDNSContext(base::Context::Background(), service);
}

}  // namespace trelm::install
