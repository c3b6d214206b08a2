// The one reading of `route -n get default`'s output that the kill switch and the underlay
// observer share: each line trimmed and cut at its first ":", the trimmed key before it and
// the trimmed value after it; "gateway" and "interface" (exact keys) are kept, a later line
// overriding an earlier one. What a reader makes of the values is its own business.
#pragma once

#include <string>
#include <string_view>

namespace trelm::guardian {

struct DefaultRouteLines {
  std::string gateway;  // empty when no gateway line was found
  std::string interface;

  bool operator==(const DefaultRouteLines&) const = default;
};

DefaultRouteLines ReadDefaultRoute(std::string_view output);

}  // namespace trelm::guardian
