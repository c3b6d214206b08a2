// How fast a long user bypass list goes in and comes out: a real `trelm run` in a client
// namespace of its own whose veth leads to a server namespace with a Shadowsocks server and
// the health probe's TLS server. It prints the time from the start to "taken over", the time
// of the restore after a SIGTERM, and whether a SIGTERM a few seconds into a second start
// leaves every routing table and the policy rules byte for byte as they were.
//
//   trelm-route-rate-bench [ENTRIES [STOP_AFTER_SECONDS]]    (root; defaults 5000 and 5)
//
// $TRELM_MACOS_STANDIN names another stand-in to run instead of the one built beside it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::NetNamespace;

constexpr char kSecret[] = "route-rate-secret";
constexpr char kMethod[] = "aes-256-gcm";
constexpr int kSSPort = 8388;
constexpr int kProbePort = 8443;
constexpr char kTakenOver[] = "✅ trelm has taken over this machine.";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string BypassList(int n) {
  std::string text = "bypass:\n";
  for (int i = 0; i < n; ++i) {
    text += fmt::format("  - 100.{}.{}.{}/32\n", 64 + i / 65536, i / 256 % 256, i % 256);
  }
  return text;
}

// The Core's CPU time and that of every child it waited for, in seconds.
double ChildrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The stand-in the Core runs: $TRELM_MACOS_STANDIN when set (to compare another build), else
// the one built beside this benchmark.
std::string Standin() {
  const char* chosen = std::getenv("TRELM_MACOS_STANDIN");
  return chosen != nullptr && *chosen != '\0' ? chosen : TRELM_MACOS_STANDIN_PATH;
}

class Bench {
 public:
  base::Status SetUp(int entries) {
    auto server = NetNamespace::Create();
    if (!server) return base::Fail(server.error());
    server_ = std::move(*server);
    auto client = e2e::MakeCoreClientNamespace();
    if (!client) return base::Fail(client.error());
    client_ = std::move(*client);
    const std::string subnet = "10.234." + std::to_string(::getpid() % 250 + 1) + ".";
    server_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    if (auto added = client_->AddVeth({.name = "rrc" + tag, .address = subnet + "1/24"},
                                      {.name = "rrs" + tag, .address = server_ip_ + "/24"},
                                      server_.get());
        !added) {
      return added;
    }
    if (auto routed = client_->Exec({"ip", "route", "add", "default", "via", server_ip_}); !routed) {
      return base::Fail(routed.error());
    }
    if (!e2e::MakeProbeCertificate(dir_)) return base::Fail(base::Error("openssl req failed"));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    peers_->Serve({"ss-server", "-s", server_ip_, "-p", std::to_string(kSSPort), "-k", kSecret,
                   "-m", kMethod});
    peers_->Serve(e2e::ProbeServer(dir_, server_ip_ + ":" + std::to_string(kProbePort)));
    for (int port : {kSSPort, kProbePort}) {
      if (!e2e::WaitAccepting(*client_, server_ip_, port)) {
        return base::Fail(base::Errorf("port {} never opened", port));
      }
    }
    config_ = dir_.Join("config.yaml");
    const std::string text =
        "server: \"" + e2e::ShadowsocksLink(kMethod, kSecret, server_ip_, kSSPort) + "\"\n" +
        BypassList(entries) + "global: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n";
    if (auto written = base::WriteFileAtomic(config_, text); !written) return written;
    before_ = Tables();
    return base::Ok();
  }

  std::unique_ptr<base::Process> StartTrelm() {
    log_.Clear();
    base::ProcessSpec spec{.path = TRELM_EXE_PATH,
                           .args = {"run", "-c", config_, "--probe",
                                    server_ip_ + ":" + std::to_string(kProbePort),
                                    "--health-timeout", "30s"}};
    spec.env_add = {"TRELM_MACOS_STANDIN=" + Standin()};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    auto started = client_->Start(std::move(spec));
    if (!started) {
      std::fprintf(stderr, "start trelm: %s\n", started.error().message().c_str());
      return nullptr;
    }
    return std::move(*started);
  }

  // Every routing table of both families and the policy rules, as the kernel prints them.
  std::string Tables() {
    std::string all;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "route", "show", "table", "all"},
             {"ip", "-6", "route", "show", "table", "all"},
             {"ip", "rule"}}) {
      auto shown = client_->Exec(argv);
      all += (shown ? *shown : "(unreadable)") + "--\n";
    }
    return all;
  }

  // Whether the tables are as before; otherwise prints the first lines that differ.
  bool TablesAsBefore() {
    const std::string now = Tables();
    if (now == before_) return true;
    const auto lines = [](const std::string& text) {
      std::set<std::string> out;
      for (auto piece : base::Split(text, "\n")) out.emplace(piece);
      return out;
    };
    const auto old_lines = lines(before_), new_lines = lines(now);
    int shown = 0;
    for (const auto& line : new_lines) {
      if (!old_lines.contains(line) && shown++ < 10) std::printf("  + %s\n", line.c_str());
    }
    for (const auto& line : old_lines) {
      if (!new_lines.contains(line) && shown++ < 20) std::printf("  - %s\n", line.c_str());
    }
    return false;
  }
  e2e::LineLog& log() { return log_; }

 private:
  base::TempDir dir_;
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::string server_ip_;
  std::string config_;
  std::string before_;
  e2e::LineLog log_;
};

// Its exit code, 128 + the signal that ended it, or -1 when it outlived `limit`.
int WaitExit(base::Process& process, std::chrono::seconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto ended = process.Wait(ctx);
  cancel();
  if (!ended) return -1;
  return ended->term_signal != 0 ? 128 + ended->term_signal : ended->exit_code;
}

int Run(int entries, int stop_after) {
  Bench bench;
  if (auto set = bench.SetUp(entries); !set) {
    std::fprintf(stderr, "set-up: %s\n", set.error().message().c_str());
    return 1;
  }
  bool ok = true;

  const double cpu_before = ChildrenCpuSeconds();
  const auto started = Clock::now();
  auto core = bench.StartTrelm();
  if (!core || !bench.log().WaitFor(kTakenOver, 300s)) {
    std::fprintf(stderr, "never took over:\n%s", bench.log().Text().c_str());
    return 1;
  }
  const auto protected_at = Clock::now();
  (void)core->Signal(SIGTERM);
  const int code = WaitExit(*core, 300s);
  const auto restored_at = Clock::now();
  const bool equal = bench.TablesAsBefore();
  ok = ok && code == 0 && equal;
  std::printf("%d bypass entries: protected in %.1f s, restored in %.1f s (exit %d), tables %s; "
              "CPU of the Core and its children %.1f s\n",
              entries, Seconds(protected_at - started), Seconds(restored_at - protected_at), code,
              equal ? "byte-equal" : "DIFFERENT", ChildrenCpuSeconds() - cpu_before);

  core = bench.StartTrelm();
  if (!core) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(stop_after));
  const bool was_protected = bench.log().Has(kTakenOver);
  (void)core->Signal(SIGTERM);
  const auto signalled = Clock::now();
  const int stopped = WaitExit(*core, 300s);
  const auto stopped_at = Clock::now();
  const bool equal_after_stop = bench.TablesAsBefore();
  ok = ok && stopped == 128 + SIGTERM && equal_after_stop;
  std::printf("SIGTERM at %d s (%s): ended %.1f s later (exit %d), tables %s\n", stop_after,
              was_protected ? "after the take-over" : "during the start", 
              Seconds(stopped_at - signalled), stopped, equal_after_stop ? "byte-equal" : "DIFFERENT");
  if (!ok) std::fprintf(stderr, "%s", bench.log().Text().c_str());
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace trelm::bench

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int stop_after = argc > 2 ? std::atoi(argv[2]) : 5;
  if (::geteuid() != 0 || entries <= 0 || stop_after < 0) {
    std::fprintf(stderr, "usage (as root): trelm-route-rate-bench [ENTRIES [STOP_AFTER_SECONDS]]\n");
    return 2;
  }
  return trelm::bench::Run(entries, stop_after);
}
