/*
 * Sorts router answers for UDP flows into explicit rules and the rest, labels what the rest would
 * have changed, and picks the transport. The functions keep no state and depend only on their
 * arguments.
 */
#include "dialer/udp_rules.h"

namespace trelm::dialer::detail {

bool IsExplicitUDPRule(route::Source source) {
  using route::Source;
  switch (source) {
    case Source::UserProxy:
    case Source::UserDirect:
    case Source::UserProxyIP:
    case Source::UserDirectIP:
    case Source::Private:
    case Source::UserEgress:
    case Source::SharedProxy:
    case Source::SharedDirect:
    case Source::SharedProxyIP:
    case Source::SharedDirectIP:
      return true;
    // A source added later lands here and counts as not explicit until it is listed above.
    default:
      return false;
  }
}

std::string_view UDPCounterfactualBucket(const route::Meta& meta, route::Source source,
                                         const fakeip::Pool* fake) {
  if (!meta.Domain.empty()) {
    return source == route::Source::ChinaDomain ? "udp_would_flip_domain" : "udp_no_change";
  }
  // A fake address stands for a name that is not known here, so the address lists cannot say how
  // the flow would have gone.
  if (meta.IP.IsValid() && fake != nullptr && fake->Contains(meta.IP)) return "udp_undecidable";
  return source == route::Source::ChinaCIDR ? "udp_would_flip_cidr" : "udp_no_change";
}

const Transport& PreferredUDPTransport(const Transport& main, const Transport* udp) {
  // An unset Healthy callback counts as unhealthy, and calling it would throw, hence the test
  // before the call.
  if (udp != nullptr && udp->Healthy && udp->Healthy()) return *udp;
  return main;
}

}  // namespace trelm::dialer::detail
