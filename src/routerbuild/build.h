// Assembles the router from the client configuration (the user's rules and the fleet's
// shared rules) and the two China lists.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "route/router.h"

namespace trelm::routerbuild {

// User and shared rules are split into domain and address sets (an address or block
// entry by its prefix text, a bare address at full length); user rules with a `via`
// give the egress blocks; the private ranges go direct. GlobalProxy is left false: the
// caller sets it before publishing the router. Fails only on a bad egress rule.
base::Result<route::Router> Build(const config::Config& config,
                                  const std::vector<std::string>& china_domains,
                                  const std::vector<std::string>& china_cidrs);

}  // namespace trelm::routerbuild
