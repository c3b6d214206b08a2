// The port-owner source: which application owns each local port, from the kernel's TCP and
// UDP socket tables and the owning processes' executable paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appattr/traffic.h"
#include "base/error.h"

namespace trelm::supervisor {

class AppSource {
 public:
  virtual ~AppSource() = default;
  // Owners with a non-empty name, by local port and protocol. Safe to call concurrently.
  virtual base::Result<appattr::OwnersByPort> OwnersByPort() const = 0;
};

// The kernel's interfaces the source reads; the defaults are the live ones.
struct KernelReaders {
  std::function<base::Result<std::vector<std::uint8_t>>(std::string_view list)> socket_list;
  std::function<bool(std::int32_t pid)> alive;
  std::function<base::Result<std::string>(std::int32_t pid)> proc_args;
};
KernelReaders LiveKernelReaders();

class DarwinAppSource final : public AppSource {
 public:
  DarwinAppSource() : DarwinAppSource(LiveKernelReaders()) {}
  explicit DarwinAppSource(KernelReaders readers) : readers_(std::move(readers)) {}
  // Fails with "read <list>: ..." or "parse <list>: ...". A later socket of the same port
  // and protocol replaces an earlier one.
  base::Result<appattr::OwnersByPort> OwnersByPort() const override;

 private:
  KernelReaders readers_;
};

// A process's executable path from its argument record; empty on any failure.
std::string ExecutablePathOf(std::int32_t pid);

}  // namespace trelm::supervisor
