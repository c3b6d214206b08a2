// "scutil --dns" from the resolver configuration a Linux machine has: the system's resolver
// (its search domains and servers), the multicast resolver of "local" every Mac lists, and
// the same servers again under the heading of the scoped queries, in scutil's layout.
#pragma once

#include <string>
#include <string_view>

namespace trelm::standin {

// The text scutil would print for the resolver file's "nameserver" and "search" lines.
std::string ScutilDNS(std::string_view resolv_conf);

}  // namespace trelm::standin
