#include "launchctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dir.h"
#include "base/file.h"
#include "platform/process_table.h"
#include "state_dir.h"

namespace trelm::standin {
namespace {

constexpr std::string_view kDomainPrefix = "system/";
constexpr auto kBootoutGrace = std::chrono::seconds(5);

std::string RegistryDir() { return StandinStateDir() + "/launchd"; }
std::string RecordPath(std::string_view label) { return RegistryDir() + "/" + std::string(label) + ".json"; }

// The text of the element that follows <key>name</key>, for a <string> element.
std::optional<std::string> StringAfterKey(std::string_view xml, std::string_view key) {
  const std::string marker = "<key>" + std::string(key) + "</key>";
  const std::size_t at = xml.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t open = xml.find("<string>", at + marker.size());
  const std::size_t close = xml.find("</string>", open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  return std::string(xml.substr(open + 8, close - open - 8));
}

std::vector<std::string> StringsOfArrayAfterKey(std::string_view xml, std::string_view key) {
  std::vector<std::string> items;
  const std::string marker = "<key>" + std::string(key) + "</key>";
  const std::size_t at = xml.find(marker);
  if (at == std::string_view::npos) return items;
  const std::size_t open = xml.find("<array>", at + marker.size());
  const std::size_t close = xml.find("</array>", open);
  if (open == std::string_view::npos || close == std::string_view::npos) return items;
  std::string_view array = xml.substr(open, close - open);
  for (std::size_t pos = array.find("<string>"); pos != std::string_view::npos; pos = array.find("<string>", pos)) {
    const std::size_t end = array.find("</string>", pos);
    if (end == std::string_view::npos) break;
    items.emplace_back(array.substr(pos + 8, end - pos - 8));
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

// Starts the program detached from the stand-in (its own session, output to /dev/null), so it
// lives on after this command exits, as a launchd job does.
base::Result<long> Spawn(const std::vector<std::string>& program) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return base::Fail(base::Error("pipe failed"));
  const pid_t child = ::fork();
  if (child < 0) return base::Fail(base::Error("fork failed"));
  if (child == 0) {
    ::setsid();
    const pid_t job = ::fork();
    if (job != 0) {
      long pid = job;
      (void)!::write(ready[1], &pid, sizeof pid);
      ::_exit(job > 0 ? 0 : 1);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& arg : program) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  long pid = 0;
  const bool got = ::read(ready[0], &pid, sizeof pid) == sizeof pid;
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || pid <= 0) return base::Fail(base::Error("fork failed"));
  return pid;
}

std::optional<nlohmann::json> LoadRecord(std::string_view label) {
  auto text = base::ReadFile(RecordPath(label));
  if (!text) return std::nullopt;
  auto record = nlohmann::json::parse(*text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

std::optional<std::string> LabelOf(std::string_view target) {
  if (!target.starts_with(kDomainPrefix) || target.size() == kDomainPrefix.size()) return std::nullopt;
  return std::string(target.substr(kDomainPrefix.size()));
}

int Bootstrap(const std::string& plist_path) {
  auto text = base::ReadFile(plist_path);
  if (!text) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  auto job = ParseLaunchdPlist(*text);
  if (!job) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  if (LoadRecord(job->label)) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  if (auto made = base::MkdirAll(RegistryDir(), 0700); !made) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  auto pid = Spawn(job->program);
  if (!pid) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  nlohmann::json record = {{"label", job->label}, {"program", job->program}, {"pid", *pid},
                           {"start_time", StartTime(*pid)}, {"plist", plist_path}};
  if (!base::WriteFileAtomic(RecordPath(job->label), record.dump())) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  return 0;
}

bool SameProcessRuns(long pid, const std::string& start_time) {
  return pid > 0 && !start_time.empty() && StartTime(pid) == start_time;
}

int Bootout(const std::string& label) {
  auto record = LoadRecord(label);
  if (!record) {
    std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
    return 3;
  }
  const long pid = record->value("pid", 0L);
  const std::string start_time = record->value("start_time", std::string());
  if (SameProcessRuns(pid, start_time)) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kBootoutGrace;
    while (SameProcessRuns(pid, start_time) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (SameProcessRuns(pid, start_time)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  std::error_code ignored;
  std::filesystem::remove(RecordPath(label), ignored);
  return 0;
}

int Print(const std::string& label) {
  auto record = LoadRecord(label);
  if (!record) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", label.c_str());
    return 113;
  }
  const long pid = record->value("pid", 0L);
  const bool running = SameProcessRuns(pid, record->value("start_time", std::string()));
  std::printf("system/%s = {\n\tactive count = %d\n\tpath = %s\n\tstate = %s\n", label.c_str(), running ? 1 : 0,
              record->value("plist", std::string()).c_str(), running ? "running" : "not running");
  if (running) std::printf("\tpid = %ld\n", pid);
  std::printf("}\n");
  return 0;
}

int Usage() {
  std::fprintf(stderr, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
  return 64;
}

}  // namespace

base::Result<LaunchdJob> ParseLaunchdPlist(std::string_view xml) {
  auto label = StringAfterKey(xml, "Label");
  if (!label || label->empty()) return base::Fail(base::Error("property list has no Label"));
  LaunchdJob job{.label = *label, .program = StringsOfArrayAfterKey(xml, "ProgramArguments")};
  if (job.program.empty()) {
    auto program = StringAfterKey(xml, "Program");
    if (!program) return base::Fail(base::Error("property list has no ProgramArguments"));
    job.program.push_back(*program);
  }
  return job;
}

int Launchctl(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "bootstrap" && args[1] == "system") return Bootstrap(args[2]);
  if (args.size() != 2) return Usage();
  auto label = LabelOf(args[1]);
  if (!label) return Usage();
  if (args[0] == "bootout") return Bootout(*label);
  if (args[0] == "print") return Print(*label);
  return Usage();
}

}  // namespace trelm::standin
