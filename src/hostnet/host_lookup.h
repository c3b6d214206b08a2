// A name lookup that a Context bounds. The system resolver cannot be interrupted, so the
// lookup runs on a thread of its own; a Context that ends first stops the wait, and the
// thread finishes alone whenever the resolver answers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::hostnet {

using NameLookup = std::function<base::Result<std::vector<base::IPAddr>>(const std::string& host)>;

// Lookups left behind by their callers still hold a thread each: past this many at once a new
// lookup fails at once, so a resolver that never answers cannot pile threads up.
inline constexpr std::size_t kMaxLookupsInFlight = 8;
inline const base::Sentinel ErrTooManyLookups{"too many lookups in flight"};

// `lookup` for `host`, waited for until ctx ends. Errors: the lookup's own, "lookup HOST:
// context deadline exceeded" (or canceled) when ctx ends first, "lookup HOST: too many lookups
// in flight" (ErrTooManyLookups) when the bound is reached.
base::Result<std::vector<base::IPAddr>> LookupHostWith(const base::Context& ctx, const std::string& host,
                                                       const NameLookup& lookup);
// The system resolver's addresses for a name, in its order, bounded by ctx.
base::Result<std::vector<base::IPAddr>> LookupHost(const base::Context& ctx, const std::string& host);

// How many lookups are running now, those left behind included.
std::size_t LookupsInFlight();

}  // namespace trelm::hostnet
