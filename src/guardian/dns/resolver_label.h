// The label the status shows for the Core's DNS upstream: whose resolver it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/ip_addr.h"

namespace trelm::guardian {

using ChinaPredicate = std::function<bool(const base::IPAddr&)>;

// "127.0.0.1 (trelm)", "192.168.1.1 (your router)", "114.114.114.114 🇨🇳", the bare address,
// or a host name as written.
std::string ResolverLabel(std::string_view address, const ChinaPredicate& in_china);

// Membership in the carried mainland-China IPv4 list, built once; none when the build carries
// no list.
const ChinaPredicate& chinaResolverPredicate();

}  // namespace trelm::guardian
