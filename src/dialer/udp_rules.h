// The UDP side of the decisions, shared by the dial path and Explain: which router
// answers count as an explicit rule for a UDP flow, the counterfactual bucket of the
// others, and which transport carries UDP.
#pragma once

#include <string_view>

#include "dialer/dialer.h"

namespace trelm::dialer::detail {

// Only rules the user or the fleet wrote (and private ranges) override the UDP mode; the
// default, the China lists and the dialer's own sources do not.
bool IsExplicitUDPRule(route::Source source);

// What the rules would have changed for a UDP flow that the mode decides:
// "udp_would_flip_domain", "udp_would_flip_cidr", "udp_undecidable" or "udp_no_change".
std::string_view UDPCounterfactualBucket(const route::Meta& meta, route::Source source,
                                         const fakeip::Pool* fake);

// The separate UDP transport while it is present and healthy, else the main one.
const Transport& PreferredUDPTransport(const Transport& main, const Transport* udp);

}  // namespace trelm::dialer::detail
