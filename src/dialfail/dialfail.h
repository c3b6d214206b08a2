// The failure classes of dial errors that the status report counts per rule, and the
// class that dominates a rule's failures.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace trelm::dialfail {

// The kind of a flow routed to a named egress that has no dialer.
inline constexpr std::string_view kEgressUnwired = "egress_unwired";

// First match wins: "unreachable" (ENETUNREACH, EHOSTUNREACH), "refused" (ECONNREFUSED),
// "reset" (ECONNRESET, EPIPE), "canceled" (the context was canceled), "dns_nxdomain" (a
// lookup of a name that does not exist), "dns" (any other failed lookup), "timeout" (an
// I/O or context deadline, ETIMEDOUT), "other".
std::string Classify(const base::Error& err);
// Empty when there is no error.
std::string Classify(const base::Error* err);

struct DominantKind {
  std::string kind;
  std::int64_t count = 0;
  std::int64_t total = 0;
};

// Over the entries with a non-empty kind and a positive count: the kind with the largest
// count (equal counts: the one that sorts first), its count, and the sum of all of them.
DominantKind Dominant(const std::map<std::string, std::int64_t>& kinds);

}  // namespace trelm::dialfail
