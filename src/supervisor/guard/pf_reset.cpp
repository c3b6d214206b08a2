/*
 * Resets existing connections on the physical default device through pf, so that they can be made
 * again under the new routes. RunPFReset turns the mode into a decision, finds the device, builds
 * the prefixes to leave alone, and then either logs the rules or hands a driver and a set of
 * options to pfreset::Run. CountResettable serves both paths: once for the dry run, and as the
 * observer of a real run. FlushStalePFReset is separate and clears what an unfinished reset left.
 */
#include "supervisor/guard/pf_reset.h"

#include <fmt/format.h>

#include "appattr/audit.h"
#include "base/duration.h"
#include "base/log.h"
#include "hostnet/route_lookup.h"
#include "supervisor/guard/host_sockets.h"
#include "pfreset/rules.h"
#include "route/cidr_set.h"

namespace trelm::supervisor {

PfResetDecision DecidePFReset(std::string_view mode) {
  if (mode.empty() || mode == "on") return PfResetDecision::kRun;
  if (mode == "dry-run") return PfResetDecision::kDryRun;
  return PfResetDecision::kSkip;
}

std::vector<base::IPPrefix> PfResetPrefixes(const std::vector<std::string>& server_bypass,
                                            const std::vector<std::string>& user_bypass) {
  std::vector<std::string> private_ranges(route::DefaultPrivateCIDRs.begin(),
                                          route::DefaultPrivateCIDRs.end());
  return pfreset::RoutedAround(private_ranges, server_bypass, user_bypass);
}

std::string PfResetDryRunLine(int count, std::string_view device, bool readable,
                              std::string_view rules) {
  return fmt::format(
      "pf reset dry-run: {} connection(s) would be reset on {} (socket table readable: {}) with "
      "these rules:\n{}",
      count, device, readable, rules);
}

std::string PfResetFailureLine(const pfreset::Outcome& outcome) {
  return fmt::format("pf reset: {} (initial {}, remaining {}, {})",
                     outcome.err ? outcome.err->message() : "<nil>", outcome.initial,
                     outcome.remaining, base::Round(outcome.elapsed, std::chrono::milliseconds(1)));
}

std::optional<std::string> StaleFlushLine(const pfreset::FlushStaleResult& result) {
  // An error alone is enough for a line, so a failed flush shows up even when no anchor was found.
  if (!result.found && !result.err) return std::nullopt;
  return fmt::format("pf reset: stale anchor flushed={} err={}", result.found,
                     result.err ? result.err->message() : "<nil>");
}

std::optional<int> CountResettable(const std::string& device,
                                   const std::vector<base::IPPrefix>& prefixes) {
  auto snapshot = DarwinStraySnapshot(device);
  // Unreadable must stay distinct from zero: a count of 0 would say that no connection is left to
  // move.
  if (!snapshot.records) return std::nullopt;
  // Root's processes are left out here, while the stray warnings count them.
  auto skip = [](std::int32_t pid) {
    return IsOwnProcess(pid) || !ProcessAlive(pid) || IsRootProcess(pid);
  };
  return static_cast<int>(
      appattr::StrayConnections(*snapshot.records, snapshot.physical, skip, prefixes).size());
}

void RunPFReset(const base::Context& ctx, std::string_view mode,
                const std::vector<std::string>& server_bypass,
                const std::vector<std::string>& user_bypass, const std::string& token_path) {
  const PfResetDecision decision = DecidePFReset(mode);
  // Comes before the route lookup, so a skipped mode touches nothing and logs nothing.
  if (decision == PfResetDecision::kSkip) return;
  auto route = hostnet::PhysicalDefaultRoute(ctx);
  // A lookup can succeed without naming an interface; the log then shows <nil> in place of an
  // error.
  if (!route || route->interface.empty()) {
    base::Log("pf reset skipped: no physical default route ({})",
              route ? "<nil>" : route.error().message());
    return;
  }
  const std::string device = route->interface;
  const auto prefixes = PfResetPrefixes(server_bypass, user_bypass);
  if (decision == PfResetDecision::kDryRun) {
    const auto count = CountResettable(device, prefixes);
    // With an unreadable socket table the line shows 0 connections and "readable: false"; the
    // rules are printed all the same.
    base::Log("{}", PfResetDryRunLine(count.value_or(0), device, count.has_value(),
                                      pfreset::Rules(device, prefixes)));
    return;
  }
  // Options holds only a pointer to the ticker, so it must outlive Run.
  base::Ticker ticker(ctx.clock(), std::chrono::seconds(1));
  auto driver = pfreset::NewDriver(token_path);
  pfreset::Options options;
  options.device = device;
  options.routed_around = prefixes;
  // Captures copies, so the observer does not depend on these locals, and it counts with the same
  // prefixes that are given as routed_around.
  options.observe = [device, prefixes] { return CountResettable(device, prefixes); };
  options.tick = &ticker;
  options.deadline = std::chrono::seconds(10);
  options.log = [](std::string_view line) { base::Log("{}", line); };
  const auto outcome = pfreset::Run(ctx, driver.get(), std::move(options));
  ticker.Stop();
  if (outcome.err) base::Log("{}", PfResetFailureLine(outcome));
}

void FlushStalePFReset(const std::string& token_path) {
  // Uses a background context, so no caller's cancellation can cut the cleanup short.
  const auto result = pfreset::FlushStaleDarwin(base::Context::Background(), token_path);
  if (auto line = StaleFlushLine(result)) base::Log("{}", *line);
}

}  // namespace trelm::supervisor
