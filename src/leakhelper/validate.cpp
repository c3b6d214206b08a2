/*
 * Decides whether a request may run and words the refusal when it may not. Validate picks the
 * check by op, refusing an op it does not list, and leaves questions about device and interface
 * names to the caller's callbacks.
 */
#include "leakhelper/validate.h"

#include <fmt/format.h>

#include "base/ip_addr.h"
#include "base/quote.h"

namespace trelm::leakhelper {
namespace {

base::Status Refuse(std::string why) {
  base::Error err(fmt::format("{}: {}", ErrRefused.text(), why));
  err.WithSentinel(ErrRefused);
  return base::Fail(std::move(err));
}

bool Public(const base::IPAddr& addr) {
  static const base::IPPrefix shared = *base::ParsePrefix("100.64.0.0/10");
  return addr.IsGlobalUnicast() && !addr.IsPrivate() && !shared.Contains(addr);
}

base::Status ValidateBlock(const Request& r) {
  auto addr = BlockAddress(r.IP);
  if (!addr) return Refuse("not an address");
  if (!Public(*addr)) return Refuse("only a public address can be blocked");
  if (r.Seconds < 1 || r.Seconds > kMaxBlockSeconds) return Refuse(fmt::format("block lasts 1-{} seconds", kMaxBlockSeconds));
  return base::Ok();
}

base::Status ValidateWifiCycle(const Request& r, const NameCheck& is_wifi_device) {
  // The empty name is caught first, so the callback is not asked about it.
  if (r.Device.empty() || !is_wifi_device(r.Device)) {
    return Refuse(fmt::format("{} is not the Wi-Fi device", base::Quote(r.Device)));
  }
  if (r.Seconds < 1 || r.Seconds > kMaxWifiOffSeconds) {
    return Refuse(fmt::format("Wi-Fi stays off 1-{} seconds", kMaxWifiOffSeconds));
  }
  return base::Ok();
}

}  // namespace

base::Result<base::IPAddr> BlockAddress(std::string_view text) {
  auto addr = base::ParseAddr(text);
  if (!addr) return addr;
  return addr->Unmap();
}

base::Status Validate(const Request& r, const NameCheck& interface_exists, const NameCheck& is_wifi_device) {
  if (r.Op == "quit" || r.Op == "capture_stop") return base::Ok();
  if (r.Op == "block") return ValidateBlock(r);
  if (r.Op == "wifi_cycle") return ValidateWifiCycle(r, is_wifi_device);
  if (r.Op == "capture_start") {
    if (r.Iface.empty() || !interface_exists(r.Iface)) return Refuse(fmt::format("unknown interface {}", base::Quote(r.Iface)));
    return base::Ok();
  }
  return Refuse(fmt::format("unknown op {}", base::Quote(r.Op)));
}

}  // namespace trelm::leakhelper
