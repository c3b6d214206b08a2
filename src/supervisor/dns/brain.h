// The routing brain of one Core start: the router built from the user's rules, the fleet's
// shared rules read beside the configuration, and the two China lists, in split or global
// mode.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "route/router.h"

namespace trelm::supervisor {

struct BrainOptions {
  // Global mode asked for on the command line (the configuration's `global` counts too).
  bool global = false;
  // China list paths from the command line; empty for none.
  std::string china_domain;
  std::string china_cidr;
  // The configuration file's path: the fleet's shared rules are read beside it.
  std::string config_path;
  // Configuration faults are marked with this sentinel (the start-failure code's
  // ErrConfig) when given.
  const base::Sentinel* config_fault = nullptr;
};

struct splitBrain {
  route::Router Router;
  // A China list path came from the command line or the configuration.
  bool ListsOverridden = false;
  // Lines read from each list (0 in global mode).
  int DomainCount = 0;
  int CIDRCount = 0;
};

// In split mode the carried lists are first written into data_dir when missing (a
// failure is logged: "could not prepare the china list (falling back to an empty one
// until a refresh fills it in): %v"); each list's path is the option's, else the
// configuration's `lists` entry, else the data-directory file. Global mode reads no list.
// Fails only when the router cannot be built: "building the routing brain: %w".
base::Result<splitBrain> buildSplitBrain(const config::Config& config, const BrainOptions& options);

// The error marked with the sentinel when one is given.
base::Error markConfigFault(base::Error err, const base::Sentinel* config_fault);

}  // namespace trelm::supervisor
