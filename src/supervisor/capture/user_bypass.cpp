/*
 * Turns each bypass entry into a masked prefix and returns the prefixes as text, in the order of
 * their first appearance. The first bad entry ends the read with an error, so a caller never gets
 * a partial list.
 */
#include "supervisor/capture/user_bypass.h"

#include <unordered_set>

#include "base/ip_addr.h"
#include "base/quote.h"

namespace trelm::supervisor {
namespace {

constexpr int kMappedPrefixBits = 96;

// The prefix an entry names, or nothing when it names none.
std::optional<base::IPPrefix> EntryPrefix(const std::string& entry) {
  if (entry.find('%') != std::string::npos) return std::nullopt;  // zones never reach routes
  base::IPPrefix prefix;
  if (entry.find('/') == std::string::npos) {
    auto addr = base::ParseAddr(entry);
    if (!addr) return std::nullopt;
    const base::IPAddr ip = addr->Unmap();
    prefix = base::IPPrefix(ip, ip.BitLen());
  } else {
    auto parsed = base::ParsePrefix(entry);
    if (!parsed) return std::nullopt;
    prefix = *parsed;
    if (prefix.Addr().Is4In6() && prefix.Bits() >= kMappedPrefixBits) {
      prefix = base::IPPrefix(prefix.Addr().Unmap(), prefix.Bits() - kMappedPrefixBits);
    }
  }
  if (!prefix.IsValid()) return std::nullopt;
  return prefix.Masked();
}

}  // namespace

base::Result<std::vector<std::string>> ReadUserBypass(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    const auto prefix = EntryPrefix(entry);
    if (!prefix) {
      return base::Fail(base::Errorf(
          "the bypass entry {} is not an IP address or prefix, so it cannot be routed around "
          "the tunnel",
          base::Quote(entry)));
    }
    if (prefix->Bits() <= 1) {
      return base::Fail(base::Errorf(
          "the bypass entry {} would route everything around the tunnel (prefix length {})",
          base::Quote(entry), prefix->Bits()));
    }
    std::string canonical = prefix->String();
    if (seen.insert(canonical).second) out.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace trelm::supervisor
