// The helper's check of each request before it runs it: known ops only, a public address
// for a block, and the protocol's limits on how long a block or a Wi-Fi pause may last.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/ip_addr.h"
#include "leakhelper/protocol.h"

namespace trelm::leakhelper {

// Every refusal wraps it, so its text begins "refused: ".
inline const base::Sentinel ErrRefused{"refused"};

inline constexpr int kMaxBlockSeconds = 30;
inline constexpr int kMaxWifiOffSeconds = 5;

using NameCheck = std::function<bool(std::string_view name)>;

// `interface_exists` answers whether a name is a network interface of this machine,
// `is_wifi_device` whether it is the machine's Wi-Fi device.
base::Status Validate(const Request& request, const NameCheck& interface_exists,
                      const NameCheck& is_wifi_device);

// A block's address: its IPv4 form when it is an IPv4-mapped IPv6 address.
base::Result<base::IPAddr> BlockAddress(std::string_view text);

}  // namespace trelm::leakhelper
