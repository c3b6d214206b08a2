#include "launchctl.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dir.h"
#include "base/file.h"
#include "base/utf8.h"
#include "platform/process_table.h"
#include "state_dir.h"

namespace trelm::standin {
namespace {

constexpr std::string_view kSystemDomain = "system";
constexpr std::string_view kGuiDomain = "gui/";
constexpr auto kBootoutGrace = std::chrono::seconds(5);
// launchd waits before starting a kept-alive job again; a short pause keeps the tests quick.
constexpr auto kKeepAliveThrottle = std::chrono::milliseconds(500);
constexpr auto kRecordWait = std::chrono::seconds(5);

std::string RegistryDir() { return StandinStateDir() + "/launchd"; }
// A system job is recorded under its label, a user's agent under its domain and label.
std::string RecordKey(int uid, std::string_view label) {
  return uid == 0 ? std::string(label) : fmt::format("gui.{}.{}", uid, label);
}
std::string RecordPath(std::string_view key) { return RegistryDir() + "/" + std::string(key) + ".json"; }

// XML character data with its entities and character references decoded.
std::string Unescape(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::size_t semi = amp == std::string_view::npos ? amp : text.find(';', amp);
    if (semi == std::string_view::npos) {
      out += text;
      break;
    }
    out += text.substr(0, amp);
    const std::string_view entity = text.substr(amp + 1, semi - amp - 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.starts_with('#') && entity.size() > 1 && entity.size() < 10) {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const unsigned long code = std::strtoul(std::string(entity.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
      base::AppendUtf8(out, static_cast<char32_t>(code));
    } else {
      out += text.substr(amp, semi - amp + 1);
    }
    text.remove_prefix(semi + 1);
  }
  return out;
}

// The text of the element that follows <key>name</key>, for a <string> element.
std::optional<std::string> StringAfterKey(std::string_view xml, std::string_view key) {
  const std::string marker = "<key>" + std::string(key) + "</key>";
  const std::size_t at = xml.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t open = xml.find("<string>", at + marker.size());
  const std::size_t close = xml.find("</string>", open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  return Unescape(xml.substr(open + 8, close - open - 8));
}

// The text between the first `open` and the next `close` after <key>name</key>.
std::string_view BlockAfterKey(std::string_view xml, std::string_view key, std::string_view open,
                               std::string_view close) {
  const std::string marker = "<key>" + std::string(key) + "</key>";
  const std::size_t at = xml.find(marker);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = xml.find(open, at + marker.size());
  const std::size_t end = xml.find(close, begin);
  if (begin == std::string_view::npos || end == std::string_view::npos) return {};
  return xml.substr(begin, end - begin);
}

// Every <tag>text</tag> of a block, in order.
std::vector<std::string> Elements(std::string_view block, std::string_view tag) {
  std::vector<std::string> items;
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  for (std::size_t pos = block.find(open); pos != std::string_view::npos; pos = block.find(open, pos)) {
    const std::size_t end = block.find(close, pos);
    if (end == std::string_view::npos) break;
    items.push_back(Unescape(block.substr(pos + open.size(), end - pos - open.size())));
    pos = end;
  }
  return items;
}

// The start time of a process as the process table records it; empty when it does not run (an
// exited child nobody reaped yet does not run either).
std::string StartTime(long pid) {
  auto record = platform::ReadProcessRecord(static_cast<std::int32_t>(pid));
  if (!record || record->state == platform::kProcStateZombie) return {};
  return fmt::format("{}.{:06}", record->start_seconds, record->start_microseconds);
}

// The file a job's output stream goes to, appended to; /dev/null when none is named or it
// cannot be opened.
int OutputFile(const std::string& path, int null) {
  if (path.empty()) return null;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  return fd < 0 ? null : fd;
}

// A user's agent runs as that user, with the user's home, as launchd starts it in the user's
// domain.
bool BecomeUser(int uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  if (::geteuid() != pw.pw_uid &&
      (::setgroups(0, nullptr) != 0 || ::setgid(pw.pw_gid) != 0 || ::setuid(pw.pw_uid) != 0)) {
    return false;
  }
  ::setenv("HOME", pw.pw_dir, 1);
  ::setenv("USER", pw.pw_name, 1);
  ::setenv("LOGNAME", pw.pw_name, 1);
  return true;
}

// Runs the program in this process: standard input from /dev/null, its output files, its
// environment. Never returns.
[[noreturn]] void ExecProgram(const LaunchdJob& job) {
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(OutputFile(job.stdout_path, null), 1);
  ::dup2(OutputFile(job.stderr_path, null), 2);
  if (job.uid != 0 && !BecomeUser(job.uid)) ::_exit(126);
  for (const auto& [name, value] : job.environment) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& arg : job.program) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

pid_t StartProgram(const LaunchdJob& job) {
  const pid_t program = ::fork();
  if (program == 0) ExecProgram(job);
  return program;
}

// What Spawn started: the job's process and, for a kept-alive job, its supervisor.
struct Spawned {
  long pid = 0;
  long supervisor = 0;
};

[[noreturn]] void Supervise(const LaunchdJob& job, int ready);

// Starts the program detached from the stand-in (its own session, output to /dev/null), so it
// lives on after this command exits, as a launchd job does; a kept-alive job under its
// supervisor.
base::Result<Spawned> Spawn(const LaunchdJob& job) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return base::Fail(base::Error("pipe failed"));
  const pid_t child = ::fork();
  if (child < 0) return base::Fail(base::Error("fork failed"));
  if (child == 0) {
    ::setsid();
    const pid_t started = ::fork();
    if (started != 0) {
      if (job.keep_alive == KeepAlive::kNever) {
        const Spawned spawned{.pid = started, .supervisor = 0};
        (void)!::write(ready[1], &spawned, sizeof spawned);
      }
      ::_exit(started > 0 ? 0 : 1);
    }
    ::close(ready[0]);
    if (job.keep_alive != KeepAlive::kNever) Supervise(job, ready[1]);
    ExecProgram(job);
  }
  ::close(ready[1]);
  Spawned spawned;
  const bool got = ::read(ready[0], &spawned, sizeof spawned) == sizeof spawned;
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || spawned.pid <= 0) return base::Fail(base::Error("fork failed"));
  return spawned;
}

std::optional<nlohmann::json> LoadRecord(std::string_view key) {
  auto text = base::ReadFile(RecordPath(key));
  if (!text) return std::nullopt;
  auto record = nlohmann::json::parse(*text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

// "system" or "gui/UID": the domain's user (0 for the system), or nothing for another form.
std::optional<int> DomainUser(std::string_view domain) {
  if (domain == kSystemDomain) return 0;
  if (!domain.starts_with(kGuiDomain)) return std::nullopt;
  const std::string_view digits = domain.substr(kGuiDomain.size());
  int uid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || uid <= 0) return std::nullopt;
  return uid;
}

// A service target: "system/LABEL" or "gui/UID/LABEL".
struct Service {
  std::string domain;
  int uid = 0;
  std::string label;
  std::string Key() const { return RecordKey(uid, label); }
};

std::optional<Service> ServiceOf(std::string_view target) {
  const std::size_t slash = target.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == target.size()) return std::nullopt;
  const std::string_view domain = target.substr(0, slash);
  auto uid = DomainUser(domain);
  if (!uid) return std::nullopt;
  return Service{.domain = std::string(domain), .uid = *uid, .label = std::string(target.substr(slash + 1))};
}

nlohmann::json RecordOf(const LaunchdJob& job, const Spawned& spawned, const std::string& plist_path) {
  nlohmann::json environment = nlohmann::json::array();
  for (const auto& [name, value] : job.environment) environment.push_back({name, value});
  return {{"label", job.label},
          {"uid", job.uid},
          {"program", job.program},
          {"environment", environment},
          {"stdout", job.stdout_path},
          {"stderr", job.stderr_path},
          {"keep_alive", static_cast<int>(job.keep_alive)},
          {"pid", spawned.pid},
          {"start_time", StartTime(spawned.pid)},
          {"supervisor", spawned.supervisor},
          {"supervisor_start_time", spawned.supervisor > 0 ? StartTime(spawned.supervisor) : std::string()},
          {"plist", plist_path}};
}

LaunchdJob JobOf(const nlohmann::json& record) {
  LaunchdJob job{.label = record.value("label", std::string()),
                 .stdout_path = record.value("stdout", std::string()),
                 .stderr_path = record.value("stderr", std::string()),
                 .keep_alive = static_cast<KeepAlive>(record.value("keep_alive", 0)),
                 .uid = record.value("uid", 0)};
  for (const auto& arg : record.value("program", nlohmann::json::array())) {
    if (arg.is_string()) job.program.push_back(arg.get<std::string>());
  }
  for (const auto& pair : record.value("environment", nlohmann::json::array())) {
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
      job.environment.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return job;
}

// The registry is readable by everyone, as launchctl print is.
bool SaveRecord(const nlohmann::json& record) {
  if (!base::MkdirAll(RegistryDir(), 0755)) return false;
  return base::WriteFileAtomic(RecordPath(RecordKey(record.value("uid", 0), record.value("label", std::string()))),
                               record.dump(),
                               {.mode = 0644})
      .has_value();
}

// Loads the property list into the domain of `uid` (0: the system) and starts its program.
int Bootstrap(int uid, const std::string& plist_path) {
  auto text = base::ReadFile(plist_path);
  auto job = text ? ParseLaunchdPlist(*text) : base::Result<LaunchdJob>(base::Fail(text.error()));
  if (job) job->uid = uid;
  if (!job || LoadRecord(RecordKey(uid, job->label))) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  auto spawned = Spawn(*job);
  if (!spawned || !SaveRecord(RecordOf(*job, *spawned, plist_path))) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  return 0;
}

bool SameProcessRuns(long pid, const std::string& start_time) {
  return pid > 0 && !start_time.empty() && StartTime(pid) == start_time;
}

// The supervisor of a kept-alive job, with the registry's record of the job, which names the
// supervisor: it waits for the job's process, starts it again as the job asks, and records
// each new process; it ends once the record names another supervisor or none.
[[noreturn]] void Supervise(const LaunchdJob& job, int ready) {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  pid_t program = StartProgram(job);
  const Spawned spawned{.pid = program, .supervisor = ::getpid()};
  (void)!::write(ready, &spawned, sizeof spawned);
  ::close(ready);
  const auto mine = [&]() -> std::optional<nlohmann::json> {
    const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
    for (;;) {
      auto record = LoadRecord(RecordKey(job.uid, job.label));
      if (record) {
        if (record->value("supervisor", 0L) != ::getpid()) return std::nullopt;
        return record;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  while (program > 0) {
    int status = 0;
    if (::waitpid(program, &status, 0) != program) break;
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (job.keep_alive == KeepAlive::kAfterFailure && succeeded) break;
    std::this_thread::sleep_for(kKeepAliveThrottle);
    auto record = mine();
    if (!record) break;
    program = StartProgram(job);
    (*record)["pid"] = static_cast<long>(program);
    (*record)["start_time"] = StartTime(program);
    if (!SaveRecord(*record)) break;
  }
  ::_exit(0);
}

// A kept-alive job's supervisor ended first, so that stopping the job does not start it again.
void StopSupervisor(const nlohmann::json& record) {
  const long pid = record.value("supervisor", 0L);
  if (!SameProcessRuns(pid, record.value("supervisor_start_time", std::string()))) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// SIGTERM, then SIGKILL once the grace is over: launchd's stop of a job.
void StopJob(const nlohmann::json& record) {
  StopSupervisor(record);
  const long pid = record.value("pid", 0L);
  const std::string start_time = record.value("start_time", std::string());
  if (!SameProcessRuns(pid, start_time)) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kBootoutGrace;
  while (SameProcessRuns(pid, start_time) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!SameProcessRuns(pid, start_time)) return;
  // As launchd, the job is gone when this returns: a killed process takes a moment to end.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  const auto killed = std::chrono::steady_clock::now() + kBootoutGrace;
  while (SameProcessRuns(pid, start_time) && std::chrono::steady_clock::now() < killed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Bootout(const Service& service) {
  auto record = LoadRecord(service.Key());
  if (!record) {
    std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
    return 3;
  }
  StopJob(*record);
  std::error_code ignored;
  std::filesystem::remove(RecordPath(service.Key()), ignored);
  return 0;
}

int NotFound(const Service& service) {
  if (service.uid == 0) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", service.label.c_str());
  } else {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for user gui: %d\n", service.label.c_str(),
                 service.uid);
  }
  return 113;
}

// Starts the loaded job again; with `kill` a running one is stopped first, without it a
// running one is left alone.
int Kickstart(const Service& service, bool kill) {
  auto record = LoadRecord(service.Key());
  if (!record) return NotFound(service);
  const bool running = SameProcessRuns(record->value("pid", 0L), record->value("start_time", std::string()));
  if (running && !kill) return 0;
  StopJob(*record);
  const LaunchdJob job = JobOf(*record);
  auto spawned = Spawn(job);
  if (!spawned || !SaveRecord(RecordOf(job, *spawned, record->value("plist", std::string())))) {
    std::fprintf(stderr, "Could not kickstart service \"%s\": 5: Input/output error\n", service.label.c_str());
    return 5;
  }
  return 0;
}

int Print(const Service& service) {
  auto record = LoadRecord(service.Key());
  if (!record) return NotFound(service);
  const long pid = record->value("pid", 0L);
  const bool running = SameProcessRuns(pid, record->value("start_time", std::string()));
  std::printf("%s/%s = {\n\tactive count = %d\n\tpath = %s\n\tstate = %s\n", service.domain.c_str(),
              service.label.c_str(), running ? 1 : 0, record->value("plist", std::string()).c_str(),
              running ? "running" : "not running");
  if (running) std::printf("\tpid = %ld\n", pid);
  std::printf("}\n");
  return 0;
}

int Usage() {
  std::fprintf(stderr, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
  return 64;
}

int NotPermitted(std::string_view subcommand) {
  std::fprintf(stderr, "%s failed: 1: Operation not permitted\n", std::string(subcommand).c_str());
  return 1;
}

// <true/> after the KeepAlive key, or a dictionary whose SuccessfulExit is false.
KeepAlive KeepAliveOf(std::string_view xml) {
  constexpr std::string_view marker = "<key>KeepAlive</key>";
  const std::size_t at = xml.find(marker);
  if (at == std::string_view::npos) return KeepAlive::kNever;
  const std::size_t value = xml.find('<', at + marker.size());
  if (value == std::string_view::npos) return KeepAlive::kNever;
  const std::string_view rest = xml.substr(value);
  if (rest.starts_with("<true/>")) return KeepAlive::kAlways;
  if (!rest.starts_with("<dict>")) return KeepAlive::kNever;
  const std::string_view dict = rest.substr(0, rest.find("</dict>"));
  constexpr std::string_view successful = "<key>SuccessfulExit</key>";
  const std::size_t key = dict.find(successful);
  if (key == std::string_view::npos) return KeepAlive::kNever;
  const std::size_t flag = dict.find('<', key + successful.size());
  return flag != std::string_view::npos && dict.substr(flag).starts_with("<false/>") ? KeepAlive::kAfterFailure
                                                                                     : KeepAlive::kNever;
}

}  // namespace

base::Result<LaunchdJob> ParseLaunchdPlist(std::string_view xml) {
  auto label = StringAfterKey(xml, "Label");
  if (!label || label->empty()) return base::Fail(base::Error("property list has no Label"));
  LaunchdJob job{.label = *label,
                 .program = Elements(BlockAfterKey(xml, "ProgramArguments", "<array>", "</array>"), "string"),
                 .stdout_path = StringAfterKey(xml, "StandardOutPath").value_or(""),
                 .stderr_path = StringAfterKey(xml, "StandardErrorPath").value_or("")};
  if (job.program.empty()) {
    auto program = StringAfterKey(xml, "Program");
    if (!program) return base::Fail(base::Error("property list has no ProgramArguments"));
    job.program.push_back(*program);
  }
  job.keep_alive = KeepAliveOf(xml);
  const std::string_view variables = BlockAfterKey(xml, "EnvironmentVariables", "<dict>", "</dict>");
  const std::vector<std::string> names = Elements(variables, "key");
  const std::vector<std::string> values = Elements(variables, "string");
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) job.environment.emplace_back(names[i], values[i]);
  return job;
}

namespace {

int Dispatch(const std::vector<std::string>& args, int acting_uid);

// "asuser UID launchctl ARGS...": ARGS run in the user's context; only root may ask.
int AsUser(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[2] != "launchctl") return Usage();
  auto uid = DomainUser(std::string(kGuiDomain) + args[1]);
  if (!uid) return Usage();
  if (::geteuid() != 0) return NotPermitted("asuser");
  return Dispatch({args.begin() + 3, args.end()}, *uid);
}

// A user's domain takes a job only in that user's context; the system domain only from root.
int BootstrapInto(std::string_view domain, const std::string& plist, int context_uid) {
  auto uid = DomainUser(domain);
  if (!uid) return Usage();
  if (*uid == 0) return ::geteuid() == 0 ? Bootstrap(0, plist) : NotPermitted("Bootstrap");
  if (context_uid != *uid) {
    std::fprintf(stderr, "Bootstrap failed: 125: Domain does not support specified action\n");
    return 125;
  }
  return Bootstrap(*uid, plist);
}

// `acting_uid`: the user of an enclosing asuser, 0 without one.
int Dispatch(const std::vector<std::string>& args, int acting_uid) {
  if (args.empty()) return Usage();
  if (args[0] == "asuser") return acting_uid == 0 ? AsUser(args) : Usage();
  const int context_uid = acting_uid != 0 ? acting_uid : static_cast<int>(::geteuid());
  if (args.size() == 3 && args[0] == "bootstrap") return BootstrapInto(args[1], args[2], context_uid);
  const bool kill = args.size() == 3 && args[0] == "kickstart" && args[1] == "-k";
  if (args.size() != 2 && !kill) return Usage();
  auto service = ServiceOf(args.back());
  if (!service) return Usage();
  // Root changes every domain, a user their own; anyone may print.
  const bool changes = args[0] != "print";
  if (changes && ::geteuid() != 0 && static_cast<int>(::geteuid()) != service->uid) return NotPermitted(args[0]);
  if (args[0] == "bootout") return Bootout(*service);
  if (args[0] == "print") return Print(*service);
  if (args[0] == "kickstart") return Kickstart(*service, kill);
  if (args[0] == "enable") return 0;
  return Usage();
}

}  // namespace

int Launchctl(const std::vector<std::string>& args) { return Dispatch(args, 0); }

}  // namespace trelm::standin
