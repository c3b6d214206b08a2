// A resolver client that keeps a fixed number of A queries in flight to one nameserver, each
// for a name it has not asked before: answers per second and each answer's wait.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::bench {

struct DnsRun {
  double answers_per_second = 0;
  std::vector<double> waits_ms;  // one per answered query
  std::size_t unanswered = 0;
};

// `count` queries for <i>.<zone>, `in_flight` at a time, to nameserver:53 over UDP; a query
// unanswered after 2 s counts as lost. Runs on the calling thread (in its network namespace).
base::Result<DnsRun> QueryDistinctNames(const std::string& nameserver, const std::string& zone, std::size_t count,
                                        std::size_t in_flight);

}  // namespace trelm::bench
