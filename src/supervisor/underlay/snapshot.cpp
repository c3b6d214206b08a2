/*
 * Turns an interface name, a gateway and a list of prefixes into one canonical snapshot and
 * derives a short digest from it. Inputs are checked and normalised first, then sorted and
 * stripped of duplicates, and only then hashed, so different spellings of one network give one
 * digest. The first input that fails a check fails the whole snapshot, and no state is kept
 * between calls.
 */
#include "supervisor/underlay/snapshot.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/quote.h"
#include "base/strings.h"

namespace trelm::supervisor {

base::Result<base::IPPrefix> CanonicalUnderlayPrefix(const base::IPPrefix& prefix) {
  return detail::canonicalUnderlayPrefix(prefix);
}

namespace detail {

bool physicalUnderlayInterface(std::string_view name) {
  if (name.empty()) return false;
  std::string lower = base::ToLower(name);
  return !lower.starts_with("utun") && !lower.starts_with("lo");
}

base::Result<base::IPPrefix> canonicalUnderlayPrefix(const base::IPPrefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().IsValid()) {
    return base::Fail(base::Errorf("invalid local underlay prefix {}", base::Quote(prefix.String())));
  }
  if (prefix.Addr().Is4In6()) {
    if (prefix.Bits() < 96) {
      return base::Fail(
          base::Errorf("invalid mapped IPv4 underlay prefix {}", base::Quote(prefix.String())));
    }
    return base::IPPrefix(prefix.Addr().Unmap(), prefix.Bits() - 96);
  }
  if (prefix.Addr().Is4()) return prefix;
  return prefix.Masked();
}

namespace {
bool physicalGateway(const base::IPAddr& gw) {
  return gw.IsValid() && gw.Is4() && !gw.IsLoopback() && !gw.IsUnspecified() &&
         !gw.IsMulticast();
}
}  // namespace

base::Result<UnderlaySnapshot> canonicalUnderlaySnapshot(
    std::string_view interface, const base::IPAddr& gateway,
    const std::vector<base::IPPrefix>& prefixes) {
  std::string name(base::TrimSpace(interface));
  if (!physicalUnderlayInterface(name)) {
    return base::Fail(base::Errorf("underlay interface {} is not physical", base::Quote(name)));
  }
  base::IPAddr gw = gateway.Unmap();
  if (!physicalGateway(gw)) {
    return base::Fail(base::Errorf("underlay gateway {} is not a physical IPv4 gateway",
                                   base::Quote(gw.String())));
  }
  std::vector<std::pair<std::string, base::IPPrefix>> byText;
  for (const auto& prefix : prefixes) {
    auto canonical = canonicalUnderlayPrefix(prefix);
    if (!canonical) return base::Fail(canonical.error());
    byText.emplace_back(canonical->String(), *canonical);
  }
  std::ranges::sort(byText, {}, &std::pair<std::string, base::IPPrefix>::first);
  auto dup = std::ranges::unique(byText, {}, &std::pair<std::string, base::IPPrefix>::first);
  byText.erase(dup.begin(), dup.end());
  UnderlaySnapshot out{.Interface = name, .Gateway = gw};
  for (auto& entry : byText) out.LocalCIDRs.push_back(entry.second);
  return out;
}

base::Result<UnderlaySnapshot> newUnderlaySnapshot(std::string_view interface,
                                                   const base::IPAddr& gateway,
                                                   const std::vector<base::IPPrefix>& prefixes) {
  auto snapshot = canonicalUnderlaySnapshot(interface, gateway, prefixes);
  if (!snapshot) return snapshot;
  snapshot->Generation = underlayGeneration(*snapshot);
  return snapshot;
}

std::string underlayGenerationText(const UnderlaySnapshot& snapshot) {
  // Generation is left out of the text, so hashing a finished snapshot again gives the same value.
  std::vector<std::string> parts{snapshot.Interface, snapshot.Gateway.String()};
  for (const auto& prefix : snapshot.LocalCIDRs) parts.push_back(prefix.String());
  return base::JoinStrings(parts, "\n");
}

std::string underlayGeneration(const UnderlaySnapshot& snapshot) {
  std::string digest = base::Sha256(underlayGenerationText(snapshot));
  return base::HexEncode(std::string_view(digest).substr(0, 8));
}

}  // namespace detail
}  // namespace trelm::supervisor
