// One capture window of the leak audit: the capture started on the interface, the
// Guardian's state sampled every second (kept when it changed), the capture stopped at the
// window's end or when the context ends, and the packets summed up.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "leakaudit/report.h"
#include "leakcheck/out_packet.h"

namespace trelm::leakaudit {

// The capture the audit drives.
class auditCapture {
 public:
  virtual ~auditCapture() = default;
  virtual base::Status CaptureStart(const base::Context& ctx, std::string_view iface) = 0;
  // The packets and whether the capture lost none.
  virtual std::pair<std::vector<leakcheck::OutPacket>, bool> CaptureStop() = 0;
};

using statusSampler = std::function<auditStatus(const base::Context&)>;

// What the wrapper waits for on the child's progress, and what it watches for at the end.
inline constexpr std::string_view kCaptureReadyFormat =
    "Capture ready on {}. Ctrl-C finishes a standalone capture.\n";
inline constexpr std::string_view kCaptureStopping = "Capture stopping.\n";

base::Result<upgradeLeakAuditReport> runUpgradeLeakAudit(
    const base::Context& ctx, auditCapture& capture, const std::string& iface,
    const std::string& operation, std::chrono::nanoseconds window,
    const std::vector<base::IPAddr>& targets, std::ostream& progress,
    const statusSampler& sample);

}  // namespace trelm::leakaudit
