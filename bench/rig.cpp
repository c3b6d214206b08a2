/*
 * Sets up a private network in which a tunnel engine and the kernel's plain routing can be
 * measured against the same peers. The app namespace is linked to a relay namespace that holds
 * both the SOCKS relay and the peers, the latter on an address of its loopback. An EngineRun sends
 * the route to that address into a TUN device whose engine talks to the relay, while a KernelRoute
 * sends it straight over the link. Both claim the same route, so only one can be in place at a
 * time, and the Rig must outlive either.
 */
#include "rig.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"

namespace trelm::bench {
namespace {

using namespace std::chrono_literals;

// The first bounds the wait for a program's ready line, the second the time between SIGTERM and
// the kill.
constexpr auto kStartWait = 10s;
constexpr auto kStopWait = 5s;

// Drops a command's output, so that steps can stand side by side in one list of statuses.
base::Status Done(base::Result<std::string> step) {
  if (!step) return base::Fail(step.error());
  return base::Ok();
}

// Asks the process to stop, and kills it when it does not in time.
void Stop(base::Process& process, bool whole_group) {
  (void)(whole_group ? process.SignalGroup(SIGTERM) : process.Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStopWait);
  if (!process.Wait(ctx)) {
    (void)process.Kill();
    // Without a deadline this time, since a killed process cannot refuse to end; it also reaps the
    // process.
    process.Wait();
  }
  cancel();
}

// The log has to go to stderr, because StartRelay looks there for the ready line. Outgoing
// connections use lo, where the peers' address lives. Clients are accepted from the link's subnet
// only, to any target and without a login.
std::string DanteConfig() {
  return fmt::format(
      "logoutput: stderr\n"
      "internal: {} port = {}\n"
      "external: lo\n"
      "socksmethod: none\n"
      "clientmethod: none\n"
      "user.unprivileged: nobody\n"
      "client pass {{ from: 10.211.0.0/24 to: 0.0.0.0/0 }}\n"
      "socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n",
      kRelayAddress, kRelayPort);
}

// Starts `spec` inside `ns` and waits until a line of its output contains `ready_word`.
base::Result<std::unique_ptr<base::Process>> StartAndWait(testsupport::NetNamespace& ns,
                                                          base::ProcessSpec spec,
                                                          std::string_view ready_word,
                                                          bool from_stderr) {
  struct Readiness {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::string output;
  };
  // Shared, not on the stack: the callback goes on receiving lines for as long as the program
  // writes, long after this function has returned. For the same reason it owns a copy of the word.
  auto readiness = std::make_shared<Readiness>();
  auto on_line = base::Output::Lines([readiness, word = std::string(ready_word)](std::string_view line) {
    std::lock_guard lock(readiness->mutex);
    readiness->output += std::string(line) + "\n";
    if (line.find(word) != std::string_view::npos) readiness->ready = true;
    readiness->changed.notify_all();
  });
  (from_stderr ? spec.stderr_to : spec.stdout_to) = std::move(on_line);
  // Copied before `spec` is moved away, for the error message.
  const std::string program = spec.path;
  auto started = ns.Start(std::move(spec));
  if (!started) return base::Fail(started.error());
  std::unique_lock lock(readiness->mutex);
  // The predicate is tested before the first sleep, so a ready line that came before the lock was
  // taken is not missed.
  if (!readiness->changed.wait_for(lock, kStartWait, [&] { return readiness->ready; })) {
    const std::string output = readiness->output;
    // The callback needs this mutex to deliver the program's last lines, so it is released before
    // the kill and the wait.
    lock.unlock();
    (void)(*started)->Kill();
    (*started)->Wait();
    return base::Fail(base::Errorf("{} did not start: {}", program, base::TrimSpace(output)));
  }
  return started;
}

// Gives each engine run in this process its own device name: utun100, then utun101 and so on.
std::atomic<int> next_device{0};

}  // namespace

base::Result<std::unique_ptr<Rig>> Rig::Create(int mtu) {
  std::unique_ptr<Rig> rig(new Rig(mtu));
  if (auto built = rig->Build(); !built) return base::Fail(built.error());
  return rig;
}

std::string Rig::relay() const { return fmt::format("{}:{}", kRelayAddress, kRelayPort); }

// The order matters: the link needs both namespaces, the peers need their address on the relay's
// loopback, and the relay comes last.
base::Status Rig::Build() {
  auto app = testsupport::NetNamespace::Create();
  if (!app) return base::Fail(app.error());
  app_ = std::move(*app);
  auto relay_ns = testsupport::NetNamespace::Create();
  if (!relay_ns) return base::Fail(relay_ns.error());
  relay_ns_ = std::move(*relay_ns);
  // At most five digits, so a name such as bapp12345 stays within Linux's 15 characters.
  const std::string suffix = std::to_string(::getpid() % 100000);
  const std::string app_end = "bapp" + suffix;
  const std::string relay_end = "brel" + suffix;
  if (auto veth = app_->AddVeth({app_end, std::string(kAppAddress) + "/24"},
                                {relay_end, std::string(kRelayAddress) + "/24"},
                                relay_ns_.get());
      !veth) {
    return veth;
  }
  const std::string mtu = std::to_string(mtu_);
  // Thousands of short connections a second between the same few addresses would leave tens
  // of thousands of closed ones in TIME-WAIT, and the system's search for a free port then
  // dominates every later connect: whoever is measured later would pay for the ones before.
  // The rig's links are private, so the namespaces keep none.
  for (auto step : {Done(app_->Exec({"sysctl", "-qw", "net.ipv4.tcp_max_tw_buckets=0"})),
                    Done(relay_ns_->Exec({"sysctl", "-qw", "net.ipv4.tcp_max_tw_buckets=0"})),
                    Done(app_->Exec({"ip", "link", "set", app_end, "mtu", mtu})),
                    Done(relay_ns_->Exec({"ip", "link", "set", relay_end, "mtu", mtu})),
                    Done(relay_ns_->Exec({"ip", "addr", "add",
                                          std::string(kServerAddress) + "/32", "dev", "lo"}))}) {
    // All the commands have run, in the order written, before the loop looks at the first result;
    // the earliest failure is the one returned.
    if (!step) return step;
  }
  std::string failure;
  // A socket belongs to the network namespace it was created in and stays there, so the peers must
  // open theirs inside this call. The lambda passes their error out through `failure`, as the
  // returned status tells only whether the call itself worked.
  auto relay_started = relay_ns_->RunInside([&] {
    auto peers = Peers::Start(kServerAddress, [](int type) {
      return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    });
    if (peers) {
      peers_ = std::move(*peers);
    } else {
      failure = peers.error().message();
    }
  });
  if (!relay_started) return relay_started;
  if (!peers_) return base::Fail(base::Errorf("peers: {}", failure));
  return StartRelay();
}

base::Status Rig::StartRelay() {
  const std::string config = dante_dir_.Join("danted.conf");
  if (auto written = base::WriteFileAtomic(config, DanteConfig()); !written) return written;
  base::ProcessSpec spec{.path = "/usr/sbin/danted",
                         .args = {"-f", config, "-N", "1", "-p", dante_dir_.Join("danted.pid")}};
  // danted forks helpers; with a group of their own, Stop can signal them all together without
  // touching the benchmark.
  spec.new_process_group = true;
  spec.stdout_to = base::Output::Discard();
  auto dante = StartAndWait(*relay_ns_, std::move(spec), " running", true);
  if (!dante) return base::Fail(dante.error());
  dante_ = std::move(*dante);
  return base::Ok();
}

// `dante_` is null when Build failed early. The relay stops before the peers it forwards to.
Rig::~Rig() {
  if (dante_) Stop(*dante_, true);
  peers_.reset();
}

base::Result<std::unique_ptr<EngineRun>> EngineRun::Start(Rig& rig, const std::string& launcher) {
  std::unique_ptr<EngineRun> run(new EngineRun());
  const std::string device = fmt::format("utun{}", 100 + next_device++);
  base::ProcessSpec spec{.path = launcher,
                         .args = {"--tun", device, "--mtu", std::to_string(rig.mtu()),
                                  "--socks5", rig.relay()}};
  spec.stderr_to = base::Output::Inherit();
  auto process = StartAndWait(rig.app(), std::move(spec), " up,", false);
  if (!process) return base::Fail(process.error());
  run->process_ = std::move(*process);
  // The device exists only once the launcher has said it is up, so it is configured after the
  // wait. If a step fails, `run` is destroyed on return and its destructor stops the engine.
  for (auto step : {Done(rig.app().Exec({"ip", "addr", "add", "198.18.0.1/32", "dev", device})),
                    Done(rig.app().Exec({"ip", "route", "add", kServerRoute, "dev", device}))}) {
    if (!step) return base::Fail(step.error());
  }
  return run;
}

// Only the process itself is signalled, because Start gave it no group of its own.
EngineRun::~EngineRun() {
  if (process_) Stop(*process_, false);
}

// The object stands for the route: it exists from here until the destructor. The next hop is the
// relay's end of the link, but the SOCKS relay itself is bypassed.
base::Result<std::unique_ptr<KernelRoute>> KernelRoute::Add(Rig& rig) {
  // `add`, not `replace`: an engine's route through its TUN still in place is an error, never
  // silently taken over.
  if (auto added = rig.app().Exec({"ip", "route", "add", kServerRoute, "via", kRelayAddress});
      !added) {
    return base::Fail(added.error());
  }
  return std::unique_ptr<KernelRoute>(new KernelRoute(rig));
}

KernelRoute::~KernelRoute() {
  if (auto removed = rig_.app().Exec({"ip", "route", "del", kServerRoute, "via", kRelayAddress});
      !removed) {
    // Printed because a destructor cannot return an error. A route left behind would make the next
    // `ip route add` for the same destination fail.
    fmt::print(stderr, "trelm-engine-bench: remove the kernel path's route: {}\n",
               removed.error().message());
  }
}

namespace {

// Reads to the end of the stream and not by size, since files under /proc report a size of 0.
base::Result<std::string> ProcFile(int pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, name));
  if (!in) return base::Fail(base::Errorf("read /proc/{}/{}", pid, name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

base::Result<double> EngineRun::ResidentBytes() const {
  auto status = ProcFile(process_->pid(), "status");
  if (!status) return base::Fail(status.error());
  const auto at = status->find("VmRSS:");
  if (at == std::string::npos) return base::Fail(base::Errorf("no VmRSS"));
  // Skips the six characters of the label; stod then passes over the blanks and stops at the unit.
  // The kernel counts in units of 1024 bytes, so "VmRSS: 2048 kB" gives 2097152.
  return std::stod(status->substr(at + 6)) * 1024;
}

// Total user and system time since the process started, so the cost of an interval is the
// difference between two readings.
base::Result<double> EngineRun::CpuSeconds() const {
  auto stat = ProcFile(process_->pid(), "stat");
  if (!stat) return base::Fail(stat.error());
  // Fields after the command name (which may hold spaces): state is the 3rd field overall,
  // utime and stime the 14th and 15th.
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the text was cut just after the command name. With 150 and 50
  // ticks in the last two fields and 100 ticks a second, the result is 2.0.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace trelm::bench
