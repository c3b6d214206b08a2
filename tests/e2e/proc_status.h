// Figures of a running process as the kernel reports them in /proc/<pid>/status.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/file.h"

namespace trelm::e2e {

// A figure in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
inline std::int64_t StatusKiB(std::int64_t pid, std::string_view field) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const std::size_t at = status->find("\n" + std::string(field) + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(status->c_str() + at + field.size() + 2);
}

}  // namespace trelm::e2e
