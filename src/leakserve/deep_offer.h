// Whether the deep leak test can run on this machine, and why not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "leakcheck/texts.h"
#include "leakcheck/tunnels.h"

namespace trelm::leakserve {

struct DeepOffer {
  bool Available = false;
  std::string Reason;  // "unsupported_os", "no_vpn", "unknown_route", "untrusted_binary"
  std::string Why;     // the reason explained

  // A copy whose Why is in `lang` when there is a reason.
  DeepOffer Localized(const leakcheck::Lang& lang) const;
  bool operator==(const DeepOffer&) const = default;
};

// First match wins: not macOS, no tunnel carries the default route, a carrier that cannot be
// told, an executable others could change; otherwise available.
DeepOffer OfferDeep(std::string_view os, leakcheck::TunnelOwner owner, const std::optional<base::Error>& trust_err);

// {"available":..[,"reason"][,"why"]}
std::string DeepOfferJSON(const DeepOffer& offer);

}  // namespace trelm::leakserve
