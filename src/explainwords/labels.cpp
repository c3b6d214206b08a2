// The label table of the decision sources.
#include "explainwords/labels.h"

#include <array>
#include <utility>

namespace trelm::explainwords {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// One text serves both the domain entry and its _ip entry, so the two forms of a rule cannot drift
// apart in wording.
constexpr std::string_view kSharedDirect =
    "a shared direct rule (pushed to this device; your own rules come first)";
constexpr std::string_view kSharedProxy =
    "a shared proxy rule (pushed to this device; your own rules come first)";

// The array's size is deduced from its entries, so a new source needs only a new line here. The
// lookup takes the first match, so names must stay unique: a second entry with the same name would
// not be reached.
constexpr std::array kLabels{
    Entry{"user_direct", "your direct rule"},
    Entry{"user_direct_ip", "your direct rule"},
    Entry{"user_proxy", "your proxy rule"},
    Entry{"user_proxy_ip", "your proxy rule"},
    Entry{"user_egress", "your named egress"},
    Entry{"shared_direct", kSharedDirect},
    Entry{"shared_direct_ip", kSharedDirect},
    Entry{"shared_proxy", kSharedProxy},
    Entry{"shared_proxy_ip", kSharedProxy},
    Entry{"china_domain", "built-in china domain list"},
    Entry{"china_cidr", "built-in china IP ranges"},
    Entry{"private", "private network, always direct (global does not affect it)"},
    Entry{"split_dns", "a real IP resolved by split-DNS or fakeip_filter (forced direct)"},
    Entry{"server", "your trelm server, always direct"},
    Entry{"default", "matched no list (default)"},
    Entry{"udp_proxy", "UDP takes the dedicated transport"},
    Entry{"udp_proxy_fallback", "the dedicated UDP transport is unhealthy, falling back to the main one"},
    Entry{"udp_direct_realtime", "udp.mode=direct-realtime (direct, with your real IP)"},
    Entry{"udp_block", "udp.mode=block"},
    Entry{"", "(unnamed)"},
};

}  // namespace

std::string SourceLabel(std::string_view source) {
  // The comparison is exact, including case and white space: "USER_DIRECT" matches no entry and
  // falls through to the return below.
  for (const auto& [name, label] : kLabels) {
    if (name == source) return std::string(label);
  }
  // An unknown source such as "router_v9" comes back unchanged, so a source missing from the table
  // stays visible to the reader.
  return std::string(source);
}

}  // namespace trelm::explainwords
