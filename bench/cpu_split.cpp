/*
 * Divides the CPUs the scheduler grants this process between a client side and a server side, and
 * pins threads to a chosen set. AllowedCpus reads the affinity mask as ascending numbers,
 * SplitCpus cuts the servers' share off the tail of such a list, and KeepThisProcessOn turns a
 * list back into a mask.
 */
#include "cpu_split.h"

#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace trelm::bench {

CpuSplit SplitCpus(const std::vector<int>& allowed) {
  if (allowed.size() < 4) return {.client = allowed, .server = {}};
  const std::size_t servers = allowed.size() < 6 ? 1 : 2;
  // With CPUs 0 to 7 the client gets 0 to 5 and the servers 6 and 7; with 0 to 4 only 4 is cut
  // off.
  const auto cut = allowed.end() - static_cast<std::ptrdiff_t>(servers);
  return {.client = {allowed.begin(), cut}, .server = {cut, allowed.end()}};
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

base::Status KeepThisProcessOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  std::error_code ec;
  // sched_setaffinity acts on one thread, so each entry under task is moved by its own id; threads
  // started later inherit their creator's mask.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    if (::sched_setaffinity(tid, sizeof set, &set) != 0) {
      return base::Fail(base::Error(fmt::format("cannot move thread {} to CPUs {}", tid, CpuList(cpus))));
    }
  }
  if (ec) return base::Fail(base::Error("cannot list this process's threads: " + ec.message()));
  return base::Ok();
}

std::string CpuList(const std::vector<int>& cpus) { return fmt::format("{}", fmt::join(cpus, ",")); }

}  // namespace trelm::bench
