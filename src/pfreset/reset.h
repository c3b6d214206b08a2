// One reset run: load the rules, re-count the connections still outside the tunnel on every
// tick until none is left or the deadline passes, then flush the anchor and give pf back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "pfreset/driver.h"

namespace trelm::pfreset {

struct Options {
  // The physical interface (the default route's device).
  std::string device;
  // Destinations routed around the tunnel; connections to them are never reset.
  std::vector<base::IPPrefix> routed_around;
  // The connections the reset is meant to move, counted now; nothing when unreadable.
  std::function<std::optional<int>()> observe;
  // Paces the re-counts; required.
  base::Ticker* tick = nullptr;
  std::chrono::nanoseconds deadline = std::chrono::seconds(10);
  // Progress lines; nothing is printed when absent.
  std::function<void(std::string_view)> log;
};

struct Outcome {
  // True once the run went on to enable pf.
  bool attempted = false;
  int initial = 0;
  // The last successful re-count; equal to initial until one succeeds.
  int remaining = 0;
  // From just before the enable to the end of the clean-up; zero when nothing was attempted.
  std::chrono::nanoseconds elapsed{0};
  std::optional<base::Error> err;
};

// Runs one reset on ctx's clock; driver may be null (nothing is changed then).
Outcome Run(const base::Context& ctx, Driver* driver, Options options);

}  // namespace trelm::pfreset
