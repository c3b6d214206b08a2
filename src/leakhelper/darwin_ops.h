// The helper's operations on macOS: the capture through a packet filter device, a block of one
// address in the pf anchor of the deep test, a Wi-Fi cycle with networksetup, and the clean-up.
// Every change a crash could leave behind is noted in the state folder first, so a later
// process (the watchdog, the next helper) can undo it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "leakhelper/capture.h"
#include "leakhelper/ops.h"

namespace trelm::leakhelper {

inline constexpr std::string_view kStateDir = "/var/run/trelm-leaktest";
inline constexpr std::string_view kPfAnchor = "com.apple/251.trelm-leaktest";
inline constexpr std::string_view kPfctl = "/sbin/pfctl";
inline constexpr std::string_view kTokenFile = "pf.token";
inline constexpr std::string_view kWifiOffFile = "wifi-off";

// The anchor's two rules for the address ("inet" for IPv4 and mapped addresses, written in
// their IPv4 form; "inet6" otherwise), each ended by a line feed.
std::string BlockRules(const base::IPAddr& address);

// What a run of pfctl printed (both streams) and how it ended.
struct PfctlRun {
  std::string output;
  base::Status status;
};

using NetworksetupRunner = std::function<base::Status(const base::Context& ctx, std::vector<std::string> args)>;
using PfctlRunner =
    std::function<PfctlRun(const base::Context& ctx, std::string_view stdin_text, std::vector<std::string> args)>;

struct DarwinOpsOptions {
  // Absent: the system's commands, /usr/sbin/networksetup and /sbin/pfctl.
  NetworksetupRunner networksetup;
  PfctlRunner pfctl;
  // Absent: the platform's capture device.
  CaptureOpener open_capture;
};

class DarwinOps final : public Ops {
 public:
  explicit DarwinOps(std::string state_dir, DarwinOpsOptions options = {});
  ~DarwinOps() override;

  base::Status Block(const base::Context& ctx, const base::IPAddr& address, base::Duration duration) override;
  base::Status CaptureStart(const base::Context& ctx, std::string_view iface) override;
  CaptureResult CaptureStop() override;
  RestoreReport Restore(const base::Context& ctx) override;
  base::Status WifiCycle(const base::Context& ctx, std::string_view device, base::Duration duration) override;

 private:
  bool Unblock();
  bool WifiOn(const std::string& device);
  std::string StatePath(std::string_view file) const;

  const std::string state_dir_;
  DarwinOpsOptions options_;
  std::mutex mu_;  // over capture_
  std::unique_ptr<BpfCapture> capture_;
};

}  // namespace trelm::leakhelper
