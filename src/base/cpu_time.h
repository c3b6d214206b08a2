// The processor time the calling thread has used: what a computation costs, whatever else the
// machine is running at the same time (a wall clock also counts the waits for a busy CPU).
#pragma once

#include <chrono>
#include <ctime>

namespace trelm::base {

inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The processor time every thread of this process has used, for work that a test hands to
// threads it does not own.
inline std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The calling thread's processor time spent in body.
template <typename Body>
std::chrono::nanoseconds CpuTimeOf(Body&& body) {
  const auto start = ThreadCpuTime();
  body();
  return ThreadCpuTime() - start;
}

}  // namespace trelm::base
