// Measures the packet engine on a rig of two network namespaces it makes and removes:
// application -> TUN -> engine -> SOCKS5 relay (Dante) -> peers, against the same transfers
// through the relay alone and, for single streams, through the kernel path (the application
// straight to the peers over the veth: no TUN, engine or relay). Prints, per MTU, medians over
// the repetitions: single-stream throughput both ways for the relay alone, the kernel path and
// each engine, with each engine's ratio to the relay alone and to the kernel path (and the
// relay's to the kernel path), the engine's CPU per Gbit/s, connection setups per second (and
// their ratio to the relay alone), resident memory idle, with many open connections and after
// they close, and DNS answers per second. Several engine launchers (an older build, say) are
// measured interleaved in one run. `--only setups` measures connection setups alone. Needs
// root; sends nothing outside its namespaces.
//
//   trelm-engine-bench [--engine LABEL=LAUNCHER]... [--mtu N]... [--seconds S] [--reps N]
//                      [--connections N] [--only setups]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rig.h"
#include "workloads.h"

namespace trelm::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands for a figure that was not obtained. It compares unequal to everything, itself included,
// so test it with std::isnan; arithmetic with it stays missing.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
constexpr int kSetupWorkers = 16;
constexpr int kDnsClients = 8;
constexpr auto kCloseWait = 10s;
constexpr auto kSettleStep = 200ms;
// Ten steps of 200 ms: resident memory has to read the same for 2 s before it counts as settled.
constexpr int kSettledSteps = 10;

struct EngineUnderTest {
  std::string label;
  std::string launcher;
};

struct Settings {
  std::vector<EngineUnderTest> engines;
  std::vector<int> mtus;
  std::chrono::milliseconds length = 4s;
  int reps = 3;
  int connections = 1000;
  // Connection setups alone, for quick rounds (and profiles) of the setup path.
  bool setups_only = false;
};

// One repetition's figures; kMissing where a measurement failed.
struct Figures {
  double up_gbps = kMissing;
  double down_gbps = kMissing;
  double up_cpu = kMissing;    // CPU cores per Gbit/s
  double down_cpu = kMissing;
  double setups = kMissing;    // per second
  double idle_mb = kMissing;
  double held_mb = kMissing;
  double per_conn_kb = kMissing;
  double closed_mb = kMissing;
  double dns = kMissing;       // answers per second
};

void Warn(std::string_view what, const base::Error& error) {
  fmt::print(stderr, "trelm-engine-bench: {}: {}\n", what, error.message());
}

// Two failures come back alike: not getting into the application's namespace, and fn's own error.
// result is read only after a successful run, and the lambda refers to locals, so rig.InApp has to
// finish it before returning.
template <typename T>
base::Result<T> InApp(Rig& rig, const std::function<base::Result<T>()>& fn) {
  std::optional<base::Result<T>> result;
  if (auto ran = rig.InApp([&] { result = fn(); }); !ran) return base::Fail(ran.error());
  return std::move(*result);
}

// For measurements that give a bare number: a failure to enter the namespace is printed and leaves
// kMissing, so the round goes on.
double InAppValue(Rig& rig, const std::function<double()>& fn) {
  double value = kMissing;
  if (auto ran = rig.InApp([&] { value = fn(); }); !ran) Warn("enter namespace", ran.error());
  return value;
}

struct Measured {
  double gbps = kMissing;
  double cpu_per_gbps = kMissing;
};

// One transfer, with the engine's CPU time over it when an engine carries it.
Measured Bulk(Rig& rig, const EngineRun* engine,
              const std::function<base::Result<Transfer>()>& transfer) {
  const auto cpu_before = engine ? engine->CpuSeconds() : base::Result<double>(0.0);
  auto done = InApp<Transfer>(rig, transfer);
  if (!done) {
    Warn("transfer", done.error());
    return {};
  }
  Measured measured{.gbps = done->Gbps()};
  const auto cpu_after = engine ? engine->CpuSeconds() : base::Result<double>(0.0);
  // CPU seconds over elapsed seconds give cores, and cores over the rate give cores per Gbit/s: 6
  // CPU seconds in a 4 s transfer at 3 Gbit/s are 1.5 cores, so 0.5. Without an engine, after a
  // failed reading or at a zero rate it stays missing, while the throughput is kept.
  if (engine && cpu_before && cpu_after && measured.gbps > 0) {
    measured.cpu_per_gbps = (*cpu_after - *cpu_before) / done->seconds / measured.gbps;
  }
  return measured;
}

// The baseline for the ratios to the relay. Bulk gets no engine here, so the CPU fields stay
// missing, as do memory and DNS, which are measured for engines alone.
Figures MeasureRelayAlone(Rig& rig, const Settings& settings) {
  const Connector relay = ThroughRelay(rig.relay(), kServerAddress);
  Figures figures;
  if (!settings.setups_only) {
    figures.up_gbps = Bulk(rig, nullptr, [&] { return SendBulk(relay, settings.length); }).gbps;
    figures.down_gbps =
        Bulk(rig, nullptr, [&] { return ReceiveBulk(relay, settings.length); }).gbps;
  }
  figures.setups = InAppValue(rig, [&] {
    return SetupsPerSecond(relay, settings.length, kSetupWorkers);
  });
  return figures;
}

// The same single streams straight to the peers through the kernel, while the route for it
// is in place.
Figures MeasureKernelPath(Rig& rig, const Settings& settings) {
  Figures figures;
  // MeasureEngine uses the same Direct connector, so it is the route in place, not the connector,
  // that makes this the kernel path; the route object has to live until both transfers are done.
  // If it cannot be added, every field stays missing.
  auto route = KernelRoute::Add(rig);
  if (!route) {
    Warn("kernel path", route.error());
    return figures;
  }
  const Connector direct = Direct(kServerAddress);
  figures.up_gbps = Bulk(rig, nullptr, [&] { return SendBulk(direct, settings.length); }).gbps;
  figures.down_gbps =
      Bulk(rig, nullptr, [&] { return ReceiveBulk(direct, settings.length); }).gbps;
  return figures;
}

double Megabytes(const base::Result<double>& bytes) {
  return bytes ? *bytes / 1e6 : kMissing;
}

// Resident memory once it stopped changing for a while (longer than the engine waits
// before handing freed memory back), after every held connection ended at the peers.
base::Result<double> SettledResident(Rig& rig, const EngineRun& engine) {
  // Both waits share this deadline: if the peers need 7 s to see the connections end, 3 s remain
  // for settling. When it runs out, the latest reading is returned even if memory was still
  // changing.
  const auto until = Clock::now() + kCloseWait;
  while (rig.peers().echo_open() > 0 && Clock::now() < until) std::this_thread::sleep_for(kSettleStep);
  auto last = engine.ResidentBytes();
  int unchanged = 0;
  while (last && unchanged < kSettledSteps && Clock::now() < until) {
    std::this_thread::sleep_for(kSettleStep);
    auto now = engine.ResidentBytes();
    if (!now) return now;
    unchanged = *now == *last ? unchanged + 1 : 0;
    last = now;
  }
  return last;
}

// Works as a sequence on a freshly started engine: idle reading, connections opened and held,
// second reading, close, settled reading. If opening fails, only the idle figure is set.
void MeasureMemory(Rig& rig, const EngineRun& engine, const Settings& settings,
                   Figures& figures) {
  const Connector direct = Direct(kServerAddress);
  const auto idle = engine.ResidentBytes();
  figures.idle_mb = Megabytes(idle);
  auto held = InApp<std::vector<int>>(rig, [&] { return OpenHeld(direct, settings.connections); });
  if (!held) {
    Warn("open connections", held.error());
    return;
  }
  const auto with_held = engine.ResidentBytes();
  figures.held_mb = Megabytes(with_held);
  if (idle && with_held) {
    // Growth of the whole process shared out over the connections: from 50 MB idle to 90 MB with
    // 1000 held gives 40 KB each.
    figures.per_conn_kb = (*with_held - *idle) / settings.connections / 1e3;
  }
  // The descriptors belong to this function once OpenHeld returns them. They must be closed before
  // SettledResident, which waits for the peers to see the connections end.
  for (int fd : *held) ::close(fd);
  figures.closed_mb = Megabytes(SettledResident(rig, engine));
}

// Starts a new engine for each repetition and holds it until return, so no round begins with
// memory left over from the one before. A start that fails leaves all figures missing, and the
// other engines are still measured.
Figures MeasureEngine(Rig& rig, const EngineUnderTest& under_test, const Settings& settings) {
  Figures figures;
  auto engine = EngineRun::Start(rig, under_test.launcher);
  if (!engine) {
    Warn(under_test.label, engine.error());
    return figures;
  }
  const Connector direct = Direct(kServerAddress);
  if (settings.setups_only) {
    figures.setups = InAppValue(rig, [&] {
      return SetupsPerSecond(direct, settings.length, kSetupWorkers);
    });
    return figures;
  }
  // Memory comes first because the idle figure needs an engine that has carried no traffic yet;
  // after the transfers it would include whatever they left allocated.
  MeasureMemory(rig, **engine, settings, figures);
  const Measured up = Bulk(rig, engine->get(), [&] { return SendBulk(direct, settings.length); });
  const Measured down =
      Bulk(rig, engine->get(), [&] { return ReceiveBulk(direct, settings.length); });
  figures.up_gbps = up.gbps;
  figures.up_cpu = up.cpu_per_gbps;
  figures.down_gbps = down.gbps;
  figures.down_cpu = down.cpu_per_gbps;
  figures.setups = InAppValue(rig, [&] {
    return SetupsPerSecond(direct, settings.length, kSetupWorkers);
  });
  figures.dns = InAppValue(rig, [&] {
    return DnsAnswersPerSecond(kServerAddress, settings.length / 2, kDnsClients);
  });
  return figures;
}

double Median(std::vector<double> values) {
  // NaN has to go before sorting, because it breaks the ordering std::sort relies on. Failed
  // repetitions thus drop out: 2, missing and 10 have the median 6.
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return kMissing;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Takes the median of each field on its own, so figures in one column can come from different
// repetitions. A field added to Figures has to join the list below too, or it stays missing here
// and prints as "-". With no repetitions every field is missing.
Figures Medians(const std::vector<Figures>& reps) {
  auto of = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& rep : reps) values.push_back(rep.*field);
    return Median(values);
  };
  Figures m;
  for (double Figures::*field :
       {&Figures::up_gbps, &Figures::down_gbps, &Figures::up_cpu, &Figures::down_cpu,
        &Figures::setups, &Figures::idle_mb, &Figures::held_mb, &Figures::per_conn_kb,
        &Figures::closed_mb, &Figures::dns}) {
    m.*field = of(field);
  }
  return m;
}

std::string Cell(double value, int decimals) {
  return std::isnan(value) ? "-" : fmt::format("{:.{}f}", value, decimals);
}

std::string Ratio(double value, double base) {
  if (std::isnan(value) || std::isnan(base) || base <= 0) return "-";
  return fmt::format("{:.2f}x", value / base);
}

// 4.5 against a base of 9 with two decimals prints "4.50 (0.50x)". Without a usable base the value
// stands alone, and a missing value prints "-".
std::string WithRatio(double value, double base, int decimals) {
  if (std::isnan(value) || std::isnan(base) || base <= 0) return Cell(value, decimals);
  return fmt::format("{} ({})", Cell(value, decimals), Ratio(value, base));
}

// engines must be in the order of settings.engines, as the headings come from one and the cells
// from the other. A blank cell means the figure does not apply to that column; "-" means it has no
// value, because it failed or setups_only left it out.
void PrintTable(const Settings& settings, int mtu, const Figures& relay, const Figures& kernel,
                const std::vector<Figures>& engines) {
  fmt::print("\nMTU {}: medians of {} repetitions, {} ms transfers, {} held connections\n",
             mtu, settings.reps, settings.length.count(), settings.connections);
  std::vector<std::string> header = {"", "relay alone", "kernel path"};
  for (const auto& engine : settings.engines) header.push_back(engine.label);
  std::vector<std::vector<std::string>> rows = {header};
  auto row = [&](std::string name, std::string relay_cell, std::string kernel_cell,
                 auto engine_cell) {
    std::vector<std::string> cells = {std::move(name), std::move(relay_cell),
                                      std::move(kernel_cell)};
    for (const Figures& figures : engines) cells.push_back(engine_cell(figures));
    rows.push_back(std::move(cells));
  };
  row("throughput up, Gbit/s (x relay)", Cell(relay.up_gbps, 2), Cell(kernel.up_gbps, 2),
      [&](const Figures& f) { return WithRatio(f.up_gbps, relay.up_gbps, 2); });
  row("throughput up, x kernel path", Ratio(relay.up_gbps, kernel.up_gbps), "",
      [&](const Figures& f) { return Ratio(f.up_gbps, kernel.up_gbps); });
  row("throughput down, Gbit/s (x relay)", Cell(relay.down_gbps, 2), Cell(kernel.down_gbps, 2),
      [&](const Figures& f) { return WithRatio(f.down_gbps, relay.down_gbps, 2); });
  row("throughput down, x kernel path", Ratio(relay.down_gbps, kernel.down_gbps), "",
      [&](const Figures& f) { return Ratio(f.down_gbps, kernel.down_gbps); });
  row("engine CPU per Gbit/s up, cores", "", "",
      [&](const Figures& f) { return Cell(f.up_cpu, 3); });
  row("engine CPU per Gbit/s down, cores", "", "",
      [&](const Figures& f) { return Cell(f.down_cpu, 3); });
  row("connection setups per second", Cell(relay.setups, 0), "",
      [&](const Figures& f) { return WithRatio(f.setups, relay.setups, 0); });
  row("resident memory idle, MB", "", "", [&](const Figures& f) { return Cell(f.idle_mb, 1); });
  row(fmt::format("resident with {} open, MB", settings.connections), "", "",
      [&](const Figures& f) { return Cell(f.held_mb, 1); });
  row("memory per open connection, KB", "", "",
      [&](const Figures& f) { return Cell(f.per_conn_kb, 1); });
  row("resident after they close, MB", "", "",
      [&](const Figures& f) { return Cell(f.closed_mb, 1); });
  row("DNS answers per second", "", "", [&](const Figures& f) { return Cell(f.dns, 0); });

  // Sized by the header and indexed by cell, so a row must not have more cells than the header:
  // three plus one for each engine.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& cells : rows) {
    for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
  for (const auto& cells : rows) {
    std::string line = fmt::format("{:<{}}", cells[0], widths[0]);
    for (std::size_t i = 1; i < cells.size(); ++i) line += fmt::format("  {:>{}}", cells[i], widths[i]);
    fmt::print("{}\n", line);
  }
  std::fflush(stdout);
}

void RunMtu(const Settings& settings, int mtu) {
  auto rig = Rig::Create(mtu);
  if (!rig) {
    Warn(fmt::format("rig for MTU {}", mtu), rig.error());
    return;
  }
  std::vector<Figures> relay_reps;
  std::vector<Figures> kernel_reps;
  std::vector<std::vector<Figures>> engine_reps(settings.engines.size());
  // One round measures the relay, the kernel path and every engine in turn, so a slow drift of the
  // machine touches all of them alike instead of favouring whichever ran first.
  for (int rep = 0; rep < settings.reps; ++rep) {
    relay_reps.push_back(MeasureRelayAlone(**rig, settings));
    if (!settings.setups_only) kernel_reps.push_back(MeasureKernelPath(**rig, settings));
    for (std::size_t i = 0; i < settings.engines.size(); ++i) {
      engine_reps[i].push_back(MeasureEngine(**rig, settings.engines[i], settings));
    }
  }
  std::vector<Figures> engine_medians;
  for (const auto& reps : engine_reps) engine_medians.push_back(Medians(reps));
  PrintTable(settings, mtu, Medians(relay_reps), Medians(kernel_reps), engine_medians);
}

// from_chars needs no terminator, which suits a string_view. It stops at the first character that
// does not fit, so the check on end rejects "15x", while ec catches empty text and values too
// large for int.
base::Result<int> Number(std::string_view flag, std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return base::Fail(base::Errorf("{} {}: want a number from {} to {}", flag, text, low, high));
  }
  return value;
}

// Takes arguments in pairs. --engine and --mtu add to their lists when repeated; for the other
// flags that take a number the last one wins.
base::Result<Settings> ParseArgs(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return base::Fail(base::Errorf("{} needs a value", flag));
    const std::string_view value = argv[i + 1];
    base::Result<int> number = 0;
    if (flag == "--engine") {
      // Splits at the first equals sign, so a launcher path may contain more of them:
      // "new=/opt/a=b" has the label new and the launcher /opt/a=b.
      const auto eq = value.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        return base::Fail(base::Errorf("--engine {}: want LABEL=LAUNCHER", value));
      }
      settings.engines.push_back({std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))});
    } else if (flag == "--mtu") {
      if (!(number = Number(flag, value, 1280, 65535))) return base::Fail(number.error());
      settings.mtus.push_back(*number);
    } else if (flag == "--seconds") {
      if (!(number = Number(flag, value, 1, 60))) return base::Fail(number.error());
      settings.length = std::chrono::seconds(*number);
    } else if (flag == "--reps") {
      if (!(number = Number(flag, value, 1, 9))) return base::Fail(number.error());
      settings.reps = *number;
    } else if (flag == "--connections") {
      if (!(number = Number(flag, value, 1, 10000))) return base::Fail(number.error());
      settings.connections = *number;
    } else if (flag == "--only") {
      if (value != "setups") return base::Fail(base::Errorf("--only {}: want setups", value));
      settings.setups_only = true;
    } else {
      return base::Fail(base::Errorf("unknown flag {}", flag));
    }
  }
  if (settings.engines.empty()) {
    // Without --engine the launcher beside this binary is measured, found through the binary's
    // real path, whatever the working directory is.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    settings.engines.push_back({"engine", (self.parent_path() / "trelm-tun-launcher").string()});
  }
  if (settings.mtus.empty()) settings.mtus = {1500, 8500};
  return settings;
}

// The peers and the held connections' client ends live in this process.
void RaiseDescriptorLimit() {
  // A held connection takes at least two descriptors here, so 1000 of them already pass the usual
  // soft limit of 1024. Raising the soft limit as far as the hard one needs no extra rights; if it
  // fails, the run goes on with the old limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace trelm::bench

int main(int argc, char** argv) {
  using namespace trelm::bench;
  auto settings = ParseArgs(argc, argv);
  if (!settings) {
    fmt::print(stderr,
               "trelm-engine-bench: {}\nusage: trelm-engine-bench [--engine LABEL=LAUNCHER]... "
               "[--mtu N]... [--seconds S] [--reps N] [--connections N] [--only setups]\n",
               settings.error().message());
    return 2;
  }
  // Comes after ParseArgs, so a wrong flag gets the usage text and exit code 2 even without root.
  if (::geteuid() != 0) {
    fmt::print(stderr, "trelm-engine-bench: needs root (it creates network namespaces)\n");
    return 1;
  }
  RaiseDescriptorLimit();
  // A measurement that failed shows on stderr and as "-" in the table; the exit code stays 0.
  for (int mtu : settings->mtus) RunMtu(*settings, mtu);
  return 0;
}
