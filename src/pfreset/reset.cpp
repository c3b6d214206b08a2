/*
 * Performs one reset as a fixed sequence: count, enable pf, load the rules, watch the count fall,
 * clean up. Run owns the sequence and the Outcome, which Watch and CleanUp fill in as they go.
 * Once Enable has returned a token, the remaining paths lead through CleanUp, so neither the rules
 * nor the pf reference outlive the run when its commands succeed. Later errors are joined to
 * earlier ones, not written over them.
 */
#include "pfreset/reset.h"

#include <utility>

#include <fmt/format.h>

#include "base/duration.h"
#include "pfreset/rules.h"

namespace trelm::pfreset {
namespace {

constexpr auto kMillisecond = std::chrono::milliseconds(1);

void JoinOnto(std::optional<base::Error>& err, base::Error more) {
  if (!err) {
    err = std::move(more);
    return;
  }
  err = base::Join({std::move(*err), std::move(more)});
}

void CleanUp(const base::Context& ctx, Driver& driver, const std::string& token, Outcome& out) {
  // The caller's context may already be cancelled, and the clean-up commands must still run. A
  // failed flush does not prevent the release.
  auto cleanup_ctx = base::WithoutCancel(ctx);
  if (auto flushed = driver.Flush(cleanup_ctx); !flushed) {
    JoinOnto(out.err, base::Errorf("flushing the trelm anchor: {}", flushed.error()));
  }
  if (auto released = driver.Release(cleanup_ctx, token); !released) {
    JoinOnto(out.err, base::Errorf("releasing pf: {}", released.error()));
  }
}

// Waits for ticks until no connection is left, the deadline passes or ctx ends.
void Watch(const base::Context& ctx, const Options& options, base::Clock::TimePoint start,
           Outcome& out) {
  auto [until_deadline, stop] = base::WithTimeout(ctx, options.deadline);
  int unreadable = 0;
  while (options.tick->Wait(until_deadline)) {
    auto count = options.observe();
    // An unreadable table is not taken as zero: remaining keeps its last good value and the wait
    // goes on.
    if (!count) {
      ++unreadable;
      continue;
    }
    out.remaining = *count;
    if (*count == 0) {
      options.log(fmt::format(
          "pf reset: none of the {} connection(s) is outside trelm any more ({})", out.initial,
          base::Round(ctx.clock().Since(start), kMillisecond)));
      stop();
      return;
    }
  }
  stop();
  // When the caller cancelled, the loop ended early, so neither the timeout line nor the
  // unreadable count is reported.
  if (ctx.Done()) return;
  options.log(fmt::format(
      "pf reset: {} elapsed, {} of {} connection(s) still outside trelm (idle sockets are only "
      "reset when they next send; the menu keeps tracking them)",
      base::Round(ctx.clock().Since(start), kMillisecond), out.remaining, out.initial));
  if (unreadable > 0) {
    JoinOnto(out.err, base::Errorf("the socket table could not be read {} time(s) during the "
                                   "reset",
                                   unreadable));
  }
}

}  // namespace

Outcome Run(const base::Context& ctx, Driver* driver, Options options) {
  if (!options.log) options.log = [](std::string_view) {};
  Outcome out;
  auto count = options.observe();
  if (!count) {
    out.err = base::Error("could not read the socket table; nothing was reset");
    return out;
  }
  out.initial = out.remaining = *count;
  // Returning here leaves attempted false and elapsed zero, and pf is not touched.
  if (*count == 0 || driver == nullptr) return out;

  out.attempted = true;
  auto& clock = ctx.clock();
  auto start = clock.Now();
  auto token = driver->Enable(ctx);
  // Without a token there is nothing to release, so this path skips CleanUp.
  if (!token) {
    out.err = base::Errorf("enabling pf: {}", token.error());
    out.elapsed = clock.Since(start);
    return out;
  }
  // A failed load skips the watch but still falls through to CleanUp, because pf is already
  // enabled.
  if (auto loaded = driver->Load(ctx, Rules(options.device, options.routed_around)); !loaded) {
    out.err = base::Errorf("loading the reset rules: {}", loaded.error());
  } else {
    options.log(fmt::format(
        "pf reset: {} connection(s) opened before protection was on are being reset on {}",
        out.initial, options.device));
    Watch(ctx, options, start, out);
  }
  CleanUp(ctx, *driver, *token, out);
  out.elapsed = clock.Since(start);
  return out;
}

}  // namespace trelm::pfreset
