/*
 * Gathers the configuration, the embedded China list and the Core's status into one input and
 * reviews it.
 */
#include "guardian/rules/rule_review.h"

#include "embedded/embedded.h"

namespace trelm::guardian {

rulereview::Report ReviewRules(const config::Config& config, const rulereviewsrc::StatusFetcher& core_status) {
  return rulereview::Review(rulereviewsrc::Assemble(config, embedded::ChinaDomainList(), core_status));
}

}  // namespace trelm::guardian
