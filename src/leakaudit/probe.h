// The maintenance probe: one GET to the user's own source-address echo receiver, always on a
// fresh connection to the receiver's address whatever host the URL names, judged into one
// result; and the sampler that asks it again and again while the maintenance runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/ip_addr.h"
#include "leakaudit/report.h"
#include "leakaudit/settings.h"

namespace trelm::leakaudit {

inline constexpr std::string_view kProbeExpected = "expected";
inline constexpr std::string_view kProbeUnexpected = "unexpected";
inline constexpr std::string_view kProbeUnreachable = "unreachable";
inline constexpr std::string_view kProbeInvalid = "invalid_response";

// The receiver's answer judged: status 200 and at most 128 bytes of "ip=<address>".
std::string judgeReceiverAnswer(long status, std::string_view body, bool too_long,
                                const base::IPAddr& expected);

struct probeOptions {
  // Certificate authorities to trust, a PEM file; empty trusts the system's store.
  std::string ca_file;
};

// One probe; it never fails: every problem is one of the four results.
std::string probeReceiver(const base::Context& ctx, const maintenanceProbeConfig& probe,
                          const probeOptions& options = {});

using maintenanceProbe = std::function<std::string(const base::Context&)>;

// Probes at most every 250 ms, never two at once, until ctx ends. A probe that ctx ended
// counts only when it still saw an address.
probeCounts sampleMaintenanceProbe(const base::Context& ctx, const maintenanceProbe& probe);

}  // namespace trelm::leakaudit
