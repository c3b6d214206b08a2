// The privileged operations behind the helper protocol, as the server sees them: a capture
// of one interface's outbound packets, a short block of one address, a short Wi-Fi cycle,
// and the clean-up that undoes whatever they may have left.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "leakcheck/out_packet.h"
#include "leakhelper/protocol.h"

namespace trelm::leakhelper {

struct CaptureResult {
  std::vector<leakcheck::OutPacket> packets;
  bool complete = false;
};

class Ops {
 public:
  virtual ~Ops() = default;
  // Drops all traffic to and from `address` for `duration`; returns once the block is lifted.
  virtual base::Status Block(const base::Context& ctx, const base::IPAddr& address, base::Duration duration) = 0;
  // Starts capturing the interface's outbound packets; the capture runs until CaptureStop.
  virtual base::Status CaptureStart(const base::Context& ctx, std::string_view iface) = 0;
  // Stops the capture and hands over what it saw; no packets and incomplete without one.
  virtual CaptureResult CaptureStop() = 0;
  // Undoes whatever the operations may have left, also those of an earlier process.
  virtual RestoreReport Restore(const base::Context& ctx) = 0;
  // Turns Wi-Fi off, waits `duration`, turns it on again.
  virtual base::Status WifiCycle(const base::Context& ctx, std::string_view device, base::Duration duration) = 0;
};

}  // namespace trelm::leakhelper
