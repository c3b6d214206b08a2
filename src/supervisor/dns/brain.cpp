/*
 * Builds the router that decides where flows go, from the configuration, the shared rules and two
 * lists of domains and address ranges. The lists are chosen and read first, then everything goes
 * through one build, and the result is returned with the list sizes. Global mode leaves the lists
 * out.
 */
#include "supervisor/dns/brain.h"

#include "base/log.h"
#include "embedded/embedded.h"
#include "fleetfile/fleetfile.h"
#include "provision/provision.h"
#include "routerbuild/build.h"
#include "supervisor/dns/dns_helpers.h"

namespace trelm::supervisor {

namespace {

struct ChosenLists {
  std::string domain;
  std::string cidr;
  bool overridden = false;
};

ChosenLists ChooseListPaths(const config::Config& config, const BrainOptions& options) {
  // Stays with empty paths when the lists cannot be prepared; paths set by option or configuration
  // still work then.
  provision::ListPaths written;
  auto ensured = provision::EnsureLists(config.data_dir, embedded::ChinaDomainList(),
                                        embedded::ChinaCIDR4List());
  if (ensured) {
    written = *ensured;
  } else {
    base::Log("could not prepare the china list (falling back to an empty one until a refresh "
              "fills it in): {}",
              ensured.error());
  }
  ChosenLists chosen;
  auto pick = [&](const std::string& option, const std::string& configured,
                  const std::string& fallback) {
    // One flag serves both lists, so overriding either of them marks the whole choice as
    // overridden.
    if (!option.empty() || !configured.empty()) chosen.overridden = true;
    if (!option.empty()) return option;
    if (!configured.empty()) return configured;
    return fallback;
  };
  chosen.domain = pick(options.china_domain, config.lists.china_domain, written.domain);
  chosen.cidr = pick(options.china_cidr, config.lists.china_cidr, written.cidr4);
  return chosen;
}

}  // namespace

// A null sentinel leaves the error as it is; otherwise the caller can recognise it as a
// configuration fault.
base::Error markConfigFault(base::Error err, const base::Sentinel* config_fault) {
  if (config_fault != nullptr) err.WithSentinel(*config_fault);
  return err;
}

base::Result<splitBrain> buildSplitBrain(const config::Config& config,
                                         const BrainOptions& options) {
  const bool global = config.global || options.global;
  splitBrain brain;
  std::vector<std::string> domains;
  std::vector<std::string> cidrs;
  if (!global) {
    ChosenLists chosen = ChooseListPaths(config, options);
    brain.ListsOverridden = chosen.overridden;
    domains = readLines(chosen.domain);
    cidrs = readLines(chosen.cidr);
  }
  // A copy, because the caller's configuration is constant and the shared rules have to be put
  // into it.
  config::Config with_shared = config;
  with_shared.SharedRules = fleetfile::LoadSharedRules(options.config_path);
  auto router = routerbuild::Build(with_shared, domains, cidrs);
  if (!router) {
    return base::Fail(markConfigFault(base::Errorf("building the routing brain: {}", router.error()),
                                      options.config_fault));
  }
  brain.Router = std::move(*router);
  // Set after the build, since global mode may come from the options, which the build does not
  // receive.
  brain.Router.GlobalProxy = global;
  brain.DomainCount = static_cast<int>(domains.size());
  brain.CIDRCount = static_cast<int>(cidrs.size());
  return brain;
}

}  // namespace trelm::supervisor
