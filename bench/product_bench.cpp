// The whole product path as a user meets it, in network namespaces of its own: a real
// `trelm guardian` protecting the client through up (a), against the same proxy core used
// directly over SOCKS with protection off (b) and the server reached directly (c). Each kind of
// figure is measured on the three paths back to back, protection turned on for (a) alone, so a
// machine whose speed drifts over minutes moves a figure and its baseline alike; the order of
// the paths alternates. Each row prints the median of the rounds on each path and the median
// of the rounds' ratios to the baseline, with the least and the most of them. With four CPUs
// or more, the proxy and web servers run on the last one or two of them and everything else on
// the rest: a real server is another machine, which the client's load never slows. Needs root
// and the Debian servers the suite installs (scripts/setup.sh).
//
//   trelm-product-bench [--rounds N] [--seconds S] [--fetches N] [--names N] [--rest S]
//                       [--big-mib N] [--only first-bytes|bulk|rest]
//
// --only first-bytes measures the fetches by name alone (with their name lookups), for
// following a change to the connection's first moments without the rest of the rounds;
// --only bulk the streams' throughput and the proxy core's CPU alone; --only rest the at-rest
// rows alone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "product_dns.h"
#include "product_rig.h"
#include "wait_until.h"

namespace trelm::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int rounds = 3;
  int seconds = 5;
  int fetches = 500;
  int names = 20000;
  int rest = 60;
  std::uint64_t big_mib = 2048;
  // "first-bytes" or "rest": that part alone; empty for every row.
  std::string only;
};

enum class Path { kProtected, kProxyCore, kDirect };

// pgrep's arguments for the proxy core (v2ray, which the stand-in becomes) and for the Core
// (the bracket keeps the shell that runs pgrep from matching itself).
constexpr char kProxyCoreMatch[] = "-x v2ray";
constexpr char kCoreMatch[] = "-f '[t]relm run'";

// One figure and the round it was measured in.
struct Figure {
  int round = 0;
  double value = 0;
};

// Every figure of every round, by path, for one row of the table.
struct Row {
  std::string name;
  std::map<Path, std::vector<Figure>> figures;
};

// The kinds of figure, each measured on every path before the next.
enum class Measure { kSingleDown, kSingleUp, kEightDown, kEightUp, kFirstBytes, kDns };

// The rows whose baseline is the server reached directly: the name lookups, which the proxy
// core used over SOCKS leaves to its far end.
bool AgainstDirect(const std::string& row) { return row.starts_with("DNS") || row.starts_with("the client's name lookup"); }

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}
double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }
std::vector<double> Values(const std::vector<Figure>& figures) {
  std::vector<double> values;
  for (const Figure& figure : figures) values.push_back(figure.value);
  return values;
}
double Mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

class Bench {
 public:
  Bench(ProductRig& rig, const Options& options) : rig_(rig), options_(options) {}

  base::Status Run();
  void Print() const;

 private:
  std::vector<Measure> Measures() const;
  base::Status MeasureEveryPath(Measure measure, bool protected_first, bool kill_after);
  base::Status Protected(Measure measure, bool kill_after);
  base::Status MeasureOn(Path path, Measure measure);
  void Bulk(Path path, bool upload, int streams);
  void FirstBytes(Path path);
  base::Status Dns(Path path);
  base::Status KillTheCore();
  base::Status AtRest();
  double SecondsUntil(const std::string& state, const std::function<bool()>& also = nullptr) const;

  // CPU seconds used so far by every process in the client that pgrep finds with `match`.
  double CpuSeconds(const std::string& match) const;

  std::vector<std::string> CurlArgs(Path path) const;
  // curl inside the client; its write-out, also when its time limit ended it.
  std::string Curl(Path path, std::vector<std::string> args, int seconds) const;
  void Add(const std::string& row, Path path, double value);

  ProductRig& rig_;
  Options options_;
  int round_ = 0;  // the round being measured
  std::vector<Row> rows_;  // in the order first measured
  std::vector<std::string> rest_lines_;
};

void Bench::Add(const std::string& row, Path path, double value) {
  auto found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.name == row; });
  if (found == rows_.end()) found = rows_.insert(rows_.end(), Row{.name = row, .figures = {}});
  found->figures[path].push_back(Figure{.round = round_, .value = value});
}

std::vector<std::string> Bench::CurlArgs(Path path) const {
  std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null"};
  if (path == Path::kProxyCore) {
    args.insert(args.end(), {"--socks5-hostname", "127.0.0.1:" + std::to_string(rig_.ProxyCoreSocks())});
  }
  return args;
}

std::string Bench::Curl(Path path, std::vector<std::string> args, int seconds) const {
  std::vector<std::string> argv = CurlArgs(path);
  argv.insert(argv.end(), {"--max-time", std::to_string(seconds)});
  argv.insert(argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(seconds + 20));
  base::ProcessSpec spec = rig_.Inside(std::move(argv));
  spec.stderr_to = base::Output::Discard();
  auto ran = base::RunProcess(ctx, std::move(spec));
  cancel();
  return ran ? ran->output : "";
}

double Bench::CpuSeconds(const std::string& match) const {
  auto text = rig_.RunInside({"sh", "-c", "for p in $(pgrep " + match + "); do cat /proc/$p/stat; done"});
  if (!text) return 0;
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double sum = 0;
  for (const std::string_view line : base::Split(*text, "\n")) {
    const auto end = line.rfind(')');
    if (end == std::string_view::npos) continue;
    // After the name: state, then utime and stime at the 12th and 13th places.
    const auto fields = base::Fields(line.substr(end + 1));
    if (fields.size() < 13) continue;
    sum += std::atof(std::string(fields[11]).c_str()) + std::atof(std::string(fields[12]).c_str());
  }
  return sum / ticks;
}

// The proxy core (v2ray, which the stand-in becomes) pays for every read and write on its
// SOCKS side: its CPU per byte tells what the path in front of it costs it; the Core's is
// the engine's own.
void Bench::Bulk(Path path, bool upload, int streams) {
  const double proxy_core_before = CpuSeconds(kProxyCoreMatch);
  const double core_before = path == Path::kProtected ? CpuSeconds(kCoreMatch) : 0;
  std::vector<std::string> outputs(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::string> args =
          upload ? std::vector<std::string>{"-H", "Expect:", "-T", rig_.big_file_path(), "-w", "%{size_upload} %{time_total}",
                                            rig_.web_url("sink")}
                 : std::vector<std::string>{"-w", "%{size_download} %{time_total}", rig_.web_url("big")};
      outputs[static_cast<std::size_t>(i)] = Curl(path, std::move(args), options_.seconds);
    });
  }
  for (auto& thread : threads) thread.join();
  const double proxy_core_cpu = CpuSeconds(kProxyCoreMatch) - proxy_core_before;
  const double core_cpu = path == Path::kProtected ? CpuSeconds(kCoreMatch) - core_before : 0;
  double bits_per_second = 0, total_bytes = 0;
  for (const std::string& out : outputs) {
    double bytes = 0, seconds = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &bytes, &seconds) == 2 && seconds > 0) {
      bits_per_second += bytes * 8 / seconds;
      total_bytes += bytes;
    }
  }
  const std::string row = fmt::format("{} {}", streams == 1 ? "single stream" : fmt::format("{} streams", streams),
                                      upload ? "up" : "down");
  Add(row + ", Gbit/s", path, bits_per_second / 1e9);
  if (total_bytes <= 0 || path == Path::kDirect) return;
  Add(row + ", proxy core CPU-s/GB", path, proxy_core_cpu / (total_bytes / 1e9));
  if (path == Path::kProtected) Add(row + ", Core CPU-s/GB", path, core_cpu / (total_bytes / 1e9));
}

// A proxy core that `up` has just started (a) answers a few of its first hundred connections
// 20-25 ms late, as the one run by hand (b) does only in the first round; the fetches that
// warm each path up are left out of the figures, so the rows compare the paths, not the
// proxy core's age.
constexpr int kWarmUpFetches = 100;

void Bench::FirstBytes(Path path) {
  for (int i = 0; i < kWarmUpFetches; ++i) (void)Curl(path, {"-w", "%{time_starttransfer}", rig_.web_url("small")}, 10);
  std::vector<double> lookup, first, after_lookup;
  for (int i = 0; i < options_.fetches; ++i) {
    const std::string out = Curl(path, {"-w", "%{time_namelookup} %{time_starttransfer}", rig_.web_url("small")}, 10);
    double name = 0, start = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &name, &start) != 2 || start <= 0) continue;
    lookup.push_back(name * 1e3);
    first.push_back(start * 1e3);
    after_lookup.push_back((start - name) * 1e3);
  }
  Add("time to first byte p50, ms", path, Quantile(first, 0.5));
  Add("time to first byte p99, ms", path, Quantile(first, 0.99));
  Add("after the name lookup p50, ms", path, Quantile(after_lookup, 0.5));
  Add("after the name lookup p99, ms", path, Quantile(after_lookup, 0.99));
  Add("the client's name lookup (curl), mean ms", path, Mean(lookup));
}

base::Status Bench::Dns(Path path) {
  const std::string nameserver = rig_.Nameserver();
  base::Result<DnsRun> run = base::Fail(base::Error("not run"));
  auto inside = rig_.client().RunInside([&] {
    run = QueryDistinctNames(nameserver, kNamesZone, static_cast<std::size_t>(options_.names), 16);
  });
  if (!inside) return inside;
  if (!run) return base::Fail(run.error());
  Add("DNS, 16 in flight, answers/s", path, run->answers_per_second);
  Add("DNS p50, ms", path, Quantile(run->waits_ms, 0.5));
  Add("DNS p99, ms", path, Quantile(run->waits_ms, 0.99));
  Add("DNS unanswered", path, static_cast<double>(run->unanswered));
  return base::Ok();
}

std::vector<Measure> Bench::Measures() const {
  if (options_.only == "first-bytes") return {Measure::kFirstBytes};
  std::vector<Measure> measures = {Measure::kSingleDown, Measure::kSingleUp, Measure::kEightDown, Measure::kEightUp};
  if (options_.only.empty()) measures.insert(measures.end(), {Measure::kFirstBytes, Measure::kDns});
  return measures;
}

base::Status Bench::MeasureOn(Path path, Measure measure) {
  switch (measure) {
    case Measure::kSingleDown: Bulk(path, false, 1); break;
    case Measure::kSingleUp: Bulk(path, true, 1); break;
    case Measure::kEightDown: Bulk(path, false, 8); break;
    case Measure::kEightUp: Bulk(path, true, 8); break;
    case Measure::kFirstBytes: FirstBytes(path); break;
    // The proxy core used over SOCKS leaves the names to its far end: it has no DNS figure.
    case Measure::kDns: return path == Path::kProxyCore ? base::Ok() : Dns(path);
  }
  return base::Ok();
}

double Bench::SecondsUntil(const std::string& state, const std::function<bool()>& also) const {
  const auto began = SteadyClock::now();
  (void)e2e::WaitUntil([&] { return rig_.StatusField("protection_state") == state && (!also || also()); }, 60s);
  return std::chrono::duration<double>(SteadyClock::now() - began).count();
}

base::Status Bench::KillTheCore() {
  const std::string pid = rig_.StatusField("core_pid");
  if (pid.empty() || pid == "0") return base::Fail(base::Error("the Guardian reports no Core to kill"));
  const auto began = SteadyClock::now();
  if (auto killed = rig_.RunInside({"kill", "-KILL", pid}); !killed) return base::Fail(killed.error());
  bool saw_blocked = false;
  double blocked_after = 0;
  const bool back = e2e::WaitUntil(
      [&] {
        const std::string state = rig_.StatusField("protection_state");
        if (state == "blocked" && !saw_blocked) {
          saw_blocked = true;
          blocked_after = std::chrono::duration<double>(SteadyClock::now() - began).count();
        }
        return state == "protected" && rig_.StatusField("core_pid") != pid;
      },
      60s);
  if (!back) return base::Fail(base::Error("protection did not come back after the Core's kill"));
  Add("Core kill -9 -> blocked, s", Path::kProtected, blocked_after);
  Add("Core kill -9 -> protected, s", Path::kProtected, std::chrono::duration<double>(SteadyClock::now() - began).count());
  return base::Ok();
}

// Protection on for one measurement of (a) and off again, each switch timed.
base::Status Bench::Protected(Measure measure, bool kill_after) {
  const auto began = SteadyClock::now();
  if (auto up = rig_.Up(); !up) return up;
  (void)SecondsUntil("protected");
  Add("up -> protected, s", Path::kProtected, std::chrono::duration<double>(SteadyClock::now() - began).count());
  if (auto measured = MeasureOn(Path::kProtected, measure); !measured) return measured;
  if (kill_after) {
    if (auto killed = KillTheCore(); !killed) return killed;
  }
  const auto down_began = SteadyClock::now();
  if (auto down = rig_.Down(); !down) return down;
  (void)SecondsUntil("off");
  Add("down -> off, s", Path::kProtected, std::chrono::duration<double>(SteadyClock::now() - down_began).count());
  return base::Ok();
}

base::Status Bench::MeasureEveryPath(Measure measure, bool protected_first, bool kill_after) {
  if (protected_first) {
    if (auto measured = Protected(measure, kill_after); !measured) return measured;
  }
  for (const Path path : {Path::kProxyCore, Path::kDirect}) {
    if (auto measured = MeasureOn(path, measure); !measured) return measured;
  }
  return protected_first ? base::Ok() : Protected(measure, kill_after);
}

// One process's figures over the rest period, read inside the client's PID namespace.
struct ProcessFigures {
  int threads = 0;
  int names = 0;
  std::string by_name;  // "count name" of each thread name, for telling the pools apart
  double resident_mb = 0;
  std::map<std::string, double> switches;  // by thread id
  std::map<std::string, std::string> thread_names;  // by thread id
};

// Context switches between two readings, thread by thread: a thread that started in between
// counts from zero; one that ended took its count with it and is left out. A plain difference
// of sums over the live threads would lose an ended thread's whole count and could fall below
// zero when pools give their threads back.
double SwitchesBetween(const ProcessFigures& before, const ProcessFigures& after) {
  double sum = 0;
  for (const auto& [tid, count] : after.switches) {
    const auto was = before.switches.find(tid);
    sum += std::max(0.0, count - (was == before.switches.end() ? 0 : was->second));
  }
  return sum;
}

// The same, summed by thread name, as "name switches/s" by most first.
std::string SwitchesByName(const ProcessFigures& before, const ProcessFigures& after, double seconds) {
  std::map<std::string, double> by_name;
  for (const auto& [tid, count] : after.switches) {
    const auto was = before.switches.find(tid);
    const auto name = after.thread_names.find(tid);
    by_name[name == after.thread_names.end() ? tid : name->second] +=
        std::max(0.0, count - (was == before.switches.end() ? 0 : was->second));
  }
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, count] : by_name) sorted.emplace_back(count, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (const auto& [count, name] : sorted) out += fmt::format("{}{} {:.2f}", out.empty() ? "" : ", ", name, count / seconds);
  return out;
}

// "/proc/<pid>/task/<tid>/<file>:..." -> tid
std::string TaskOf(std::string_view line) {
  const auto task = line.find("/task/") + 6;
  return std::string(line.substr(task, line.find('/', task) - task));
}

std::optional<ProcessFigures> ReadFigures(const ProductRig& rig, const std::string& pid) {
  auto text = rig.RunInside({"sh", "-c", "cat /proc/" + pid + "/status; grep -H ctxt /proc/" + pid + "/task/*/status; grep -H . /proc/" + pid + "/task/*/comm; echo names; cat /proc/" + pid + "/task/*/comm | sort | uniq -c"});
  if (!text) return std::nullopt;
  ProcessFigures figures;
  bool in_names = false;
  for (const std::string_view line : base::Split(*text, "\n")) {
    if (line == "names") {
      in_names = true;
      continue;
    }
    if (in_names) {
      if (line.empty()) continue;
      ++figures.names;
      figures.by_name += (figures.by_name.empty() ? "" : ", ") + std::string(base::TrimSpace(line));
      continue;
    }
    if (line.starts_with("/proc/") && line.find("/comm:") != std::string_view::npos) {
      // "/proc/<pid>/task/<tid>/comm:<name>"
      figures.thread_names[TaskOf(line)] = std::string(line.substr(line.find("/comm:") + 6));
      continue;
    }
    if (line.starts_with("/proc/")) {
      // "/proc/<pid>/task/<tid>/status:voluntary_ctxt_switches:\t<count>"
      figures.switches[TaskOf(line)] += std::atof(std::string(line.substr(line.rfind(':') + 1)).c_str());
      continue;
    }
    const auto fields = base::Fields(line);
    if (fields.size() < 2) continue;
    if (fields[0] == "Threads:") figures.threads = std::atoi(std::string(fields[1]).c_str());
    if (fields[0] == "VmRSS:") figures.resident_mb = std::atof(std::string(fields[1]).c_str()) / 1024;
  }
  return figures;
}

// Resident kB of one mapping of /proc/PID/smaps.
struct Mapping {
  std::string name;  // its file, [heap], [stack], or "" for anonymous memory
  double size_kb = 0;
  double resident_kb = 0;
};

std::vector<Mapping> ParseSmaps(std::string_view text) {
  std::vector<Mapping> mappings;
  for (const std::string_view line : base::Split(text, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() >= 5 && fields[0].find('-') != std::string_view::npos && !fields[0].ends_with(':')) {
      const std::string range(fields[0]);
      const auto dash = range.find('-');
      const double bytes = static_cast<double>(std::stoull(range.substr(dash + 1), nullptr, 16) -
                                               std::stoull(range.substr(0, dash), nullptr, 16));
      mappings.push_back({.name = fields.size() > 5 ? std::string(fields[5]) : "", .size_kb = bytes / 1024, .resident_kb = 0});
    } else if (fields.size() >= 2 && fields[0] == "Rss:" && !mappings.empty()) {
      mappings.back().resident_kb = std::atof(std::string(fields[1]).c_str());
    }
  }
  return mappings;
}

// Where the resident memory is: by file, then the largest anonymous mappings one by one (a
// thread's stack is 8 MiB, an allocator arena up to 64 MiB), in kB.
std::string ResidentByMapping(const ProductRig& rig, const std::string& pid) {
  auto text = rig.RunInside({"cat", "/proc/" + pid + "/smaps"});
  if (!text) return "unreadable";
  std::map<std::string, double> by_file;
  std::vector<Mapping> anonymous;
  for (Mapping& mapping : ParseSmaps(*text)) {
    if (mapping.resident_kb == 0) continue;
    if (mapping.name.empty()) anonymous.push_back(std::move(mapping));
    else by_file[mapping.name] += mapping.resident_kb;
  }
  std::vector<std::pair<double, std::string>> files;
  for (const auto& [name, kb] : by_file) files.emplace_back(kb, name);
  std::sort(files.rbegin(), files.rend());
  std::sort(anonymous.begin(), anonymous.end(), [](const Mapping& a, const Mapping& b) { return a.resident_kb > b.resident_kb; });
  double anonymous_kb = 0;
  for (const Mapping& mapping : anonymous) anonymous_kb += mapping.resident_kb;
  std::string out = fmt::format("anonymous {:.0f} in {} mappings (", anonymous_kb, anonymous.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(anonymous.size(), 10); ++i) {
    out += fmt::format("{}{:.0f} of {:.0f}", i == 0 ? "" : ", ", anonymous[i].resident_kb, anonymous[i].size_kb);
  }
  out += ")";
  for (const auto& [kb, name] : files) out += fmt::format(", {} {:.0f}", name.substr(name.rfind('/') + 1), kb);
  return out;
}

// PIDs handed out in the namespace so far: every process or thread started there raises it by
// one.
double LastPid(const ProductRig& rig) {
  auto text = rig.RunInside({"cat", "/proc/sys/kernel/ns_last_pid"});
  return text ? std::atof(text->c_str()) : 0;
}

base::Status Bench::AtRest() {
  if (auto up = rig_.Up(); !up) return up;
  (void)SecondsUntil("protected");
  std::this_thread::sleep_for(5s);  // the start's own work settles
  const std::string core = rig_.StatusField("core_pid");
  auto guardian = rig_.RunInside({"pgrep", "-o", "-f", "trelm guardian"});
  if (!guardian) return base::Fail(guardian.error());
  const std::string guardian_pid(base::TrimSpace(*guardian));
  const double pids_before = LastPid(rig_);
  const double own_reads = LastPid(rig_) - pids_before;  // what one read itself starts
  const auto core_before = ReadFigures(rig_, core);
  const auto guardian_before = ReadFigures(rig_, guardian_pid);
  const double pids_start = LastPid(rig_);
  std::this_thread::sleep_for(std::chrono::seconds(options_.rest));
  const double pids_end = LastPid(rig_);
  const auto core_after = ReadFigures(rig_, core);
  const auto guardian_after = ReadFigures(rig_, guardian_pid);
  if (!core_before || !core_after || !guardian_before || !guardian_after) {
    return base::Fail(base::Error("the Core's or the Guardian's figures could not be read"));
  }
  const double rest = options_.rest;
  const double started = std::max(0.0, pids_end - pids_start - own_reads);
  rest_lines_.push_back(fmt::format(
      "at rest, protected, {} s: Core {} threads ({} names), {:.1f} MB, {:.2f} switches/s; Guardian {} threads, "
      "{:.1f} MB, {:.2f} switches/s; {:.1f} processes or threads started a minute in the client (Core and Guardian "
      "together)",
      options_.rest, core_after->threads, core_after->names, core_after->resident_mb,
      SwitchesBetween(*core_before, *core_after) / rest, guardian_after->threads, guardian_after->resident_mb,
      SwitchesBetween(*guardian_before, *guardian_after) / rest, started * 60 / rest));
  rest_lines_.push_back(fmt::format("at rest, the Core's threads by name: {}", core_after->by_name));
  rest_lines_.push_back(fmt::format("at rest, the Core's switches/s by thread: {}", SwitchesByName(*core_before, *core_after, rest)));
  rest_lines_.push_back(fmt::format("at rest, the Core's resident kB by mapping: {}", ResidentByMapping(rig_, core)));
  rest_lines_.push_back(fmt::format("at rest, the Guardian's threads by name: {}", guardian_after->by_name));
  if (auto down = rig_.Down(); !down) return down;
  (void)SecondsUntil("off");
  return base::Ok();
}

base::Status Bench::Run() {
  const std::vector<Measure> measures = Measures();
  for (round_ = 0; options_.only != "rest" && round_ < options_.rounds; ++round_) {
    std::fprintf(stderr, "round %d of %d\n", round_ + 1, options_.rounds);
    for (std::size_t i = 0; i < measures.size(); ++i) {
      // The order alternates, so neither side always runs on a machine the other just warmed.
      const bool protected_first = (static_cast<std::size_t>(round_) + i) % 2 == 0;
      // The Core is killed once a round, after the protected path's first figure: the new Core's
      // engine and DNS listener still have work from the kill for a while, which must fall
      // within the round, not within the rest measured after the last one.
      const bool kill_after = options_.only.empty() && i == 0;
      if (auto measured = MeasureEveryPath(measures[i], protected_first, kill_after); !measured) return measured;
    }
  }
  return options_.rest > 0 && (options_.only.empty() || options_.only == "rest") ? AtRest() : base::Ok();
}

std::string Cell(const std::map<Path, std::vector<Figure>>& row, Path path) {
  const auto found = row.find(path);
  if (found == row.end() || found->second.empty()) return "—";
  return fmt::format("{:.3g}", Median(Values(found->second)));
}

// The median of the rounds' ratios, and their least and most: each round's figure against its
// baseline of the same round, measured moments apart.
std::string Ratio(const Row& row) {
  const auto a = row.figures.find(Path::kProtected);
  const Path baseline = AgainstDirect(row.name) ? Path::kDirect : Path::kProxyCore;
  const auto b = row.figures.find(baseline);
  if (a == row.figures.end() || b == row.figures.end()) return "—";
  std::vector<double> ratios;
  for (const Figure& figure : a->second) {
    const auto paired = std::find_if(b->second.begin(), b->second.end(),
                                     [&](const Figure& other) { return other.round == figure.round; });
    if (paired != b->second.end() && paired->value != 0) ratios.push_back(figure.value / paired->value);
  }
  if (ratios.empty()) return "—";
  // The rounds' spread beside their median: on a machine whose speed moves from one figure to
  // the next, it tells a real difference from one within the noise.
  const auto [least, most] = std::minmax_element(ratios.begin(), ratios.end());
  return fmt::format("{:.2f} of {} ({:.2f}–{:.2f})", Median(ratios), baseline == Path::kProxyCore ? "b" : "c", *least,
                     *most);
}

void Bench::Print() const {
  std::printf("| medians of %d | protected (a) | proxy core directly (b) | direct (c) | a against its baseline (the rounds' least–most) |\n",
              options_.rounds);
  std::printf("|---|---|---|---|---|\n");
  // The figures first, then the switches of protection ("up -> protected", ...), which every
  // measurement of (a) adds to.
  for (const bool switches : {false, true}) {
    for (const Row& row : rows_) {
      if ((row.name.find(" -> ") != std::string::npos) != switches) continue;
      std::printf("| %s | %s | %s | %s | %s |\n", row.name.c_str(), Cell(row.figures, Path::kProtected).c_str(),
                  Cell(row.figures, Path::kProxyCore).c_str(), Cell(row.figures, Path::kDirect).c_str(),
                  Ratio(row).c_str());
    }
  }
  for (const std::string& line : rest_lines_) std::printf("%s\n", line.c_str());
}

std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--only") {
      options.only = argv[i + 1];
      if (options.only != "first-bytes" && options.only != "bulk" && options.only != "rest") return std::nullopt;
      continue;
    }
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value < 0) return std::nullopt;
    if (flag == "--rounds") options.rounds = static_cast<int>(value);
    else if (flag == "--seconds") options.seconds = static_cast<int>(value);
    else if (flag == "--fetches") options.fetches = static_cast<int>(value);
    else if (flag == "--names") options.names = static_cast<int>(value);
    else if (flag == "--rest") options.rest = static_cast<int>(value);
    else if (flag == "--big-mib") options.big_mib = static_cast<std::uint64_t>(value);
    else return std::nullopt;
  }
  if (argc % 2 == 0 || options.rounds < 1 || options.seconds < 1) return std::nullopt;
  return options;
}

}  // namespace
}  // namespace trelm::bench

int main(int argc, char** argv) {
  using namespace trelm;
  const auto options = bench::Parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: trelm-product-bench [--rounds N] [--seconds S] [--fetches N] [--names N] [--rest S] "
                 "[--big-mib N] [--only first-bytes|bulk|rest]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto rig = bench::ProductRig::Create({.big_file_bytes = options->big_mib << 20});
  if (!rig) {
    std::fprintf(stderr, "trelm-product-bench: %s\n", rig.error().message().c_str());
    return 1;
  }
  if (const auto& cpus = (*rig)->cpus(); !cpus.server.empty()) {
    std::printf("the proxy and web servers on CPUs %s, everything else on %s\n", bench::CpuList(cpus.server).c_str(),
                bench::CpuList(cpus.client).c_str());
  }
  bench::Bench bench(**rig, *options);
  auto ran = bench.Run();
  bench.Print();
  if (!ran) {
    std::fprintf(stderr, "trelm-product-bench: %s\n", ran.error().message().c_str());
    return 1;
  }
  return 0;
}
