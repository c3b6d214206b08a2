/*
 * Follows a Guardian's status by asking again and again for news since the generation last
 * printed. A start check on a plain status reply must pass before the first long poll. After that
 * one loop owns the state, which is the generation seen and the count of failures in a row: a new
 * generation is printed, an unchanged one leads to a pause, and a failed request is reported and
 * counted towards the next wait. An interruption ends the loop as success; a refused start or an
 * output that cannot be written ends it as an error.
 */
#include "cli/protection/status_watch.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/time_text.h"
#include "cli/guardian/guardian_call.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWatchRequestLimit = 40s;
constexpr base::Duration kProbeLimit = 5s;

// Takes the reply as raw text, which lets readWatchProbe tell a missing capabilities field from an
// empty one.
base::Result<watchProbe> probeGuardian(const base::Context& ctx, const std::string& socket_path) {
  auto reply = guardianapi::Client(socket_path, kWatchRequestLimit).Raw(ctx, "GET", "/v1/status", std::nullopt);
  if (!reply) return base::Fail(reply.error());
  return readWatchProbe(*reply);
}

}  // namespace

base::Duration watchBackoff(int failures) {
  if (failures <= 0) return base::Duration(0);
  // Returning here keeps the shift below in range: 1000 failures would shift a 64-bit value by 999
  // bits, which is undefined. Six failures give 1 << 5 = 32, which the cap cuts to 30 s.
  if (failures > 10) return 30s;
  return std::min<base::Duration>(std::chrono::seconds(1LL << (failures - 1)), 30s);
}

base::Status requireStatusWatchCapability(const base::Context& ctx, const watchProbeFunc& probe) {
  auto read = probe(ctx);
  if (!read) {
    return base::Fail(base::Errorf(
        "the watch could not determine whether this Guardian supports long polling (probing "
        "/v1/status failed): {}",
        read.error()));
  }
  const std::string version = read->guardian_version.empty() ? "unknown" : read->guardian_version;
  // A missing field is refused with its own text, apart from a list that lacks the entry. This
  // test must also stay ahead of the dereference below.
  if (!read->capabilities) {
    return base::Fail(base::Errorf(
        "this Guardian (guardian_version={}) has never declared a capabilities field, so whether "
        "it supports long polling cannot be determined; rather than degrade into a full-speed "
        "busy poll, --watch refuses to start. Upgrade Guardian and try again, or just run trelm "
        "status without --watch",
        version));
  }
  const auto& caps = *read->capabilities;
  if (std::find(caps.begin(), caps.end(), "status_watch") == caps.end()) {
    return base::Fail(base::Errorf(
        "the capabilities this Guardian (guardian_version={}) declares do not include {}, so "
        "--watch is not supported; rather than degrade into a full-speed busy poll, the loop "
        "refuses to start. Upgrade Guardian and try again, or just run trelm status without "
        "--watch",
        version, "status_watch"));
  }
  return base::Ok();
}

base::Status printWatchedStatus(std::ostream& out, bool json, const guardianapi::Status& status) {
  std::string line;
  if (json) {
    auto encoded = base::json::Encode(guardianapi::ToJson(status),
                                      {.escape_html = false, .trailing_newline = true});
    if (!encoded) return base::Fail(encoded.error());
    line = std::move(*encoded);
  } else {
    line = fmt::format("[{}] generation={} protection={} desired={}\n",
                       base::FormatRFC3339Local(std::chrono::system_clock::now()),
                       status.StatusGeneration, status.ProtectionState, status.Desired);
  }
  // The flush hands each line to a piped reader at once and brings a failed write to light before
  // the stream is tested.
  out << line << std::flush;
  if (!out) return base::Fail(base::Error("write the watched status: output closed"));
  return base::Ok();
}

base::Status statusWatchLoopWith(const base::Context& ctx, std::ostream& out, bool json,
                                 const watchProbeFunc& probe, const watchFunc& watch,
                                 const backoffFunc& backoff, base::Duration idle_delay) {
  if (auto supported = requireStatusWatchCapability(ctx, probe); !supported) return supported;
  std::uint64_t seen = 0;
  int failures = 0;
  while (true) {
    // The wait comes before the request, so a failure only has to raise the count and continue.
    // With no failures there is no wait, and the Done test below is then what notices an
    // interruption.
    if (const auto wait = backoff(failures); wait > base::Duration(0) && !ctx.Wait(wait)) {
      return base::Ok();
    }
    if (ctx.Done()) return base::Ok();
    // The limit sits on a child context, so a request that runs out of time counts as a failed
    // attempt while ctx itself stays live.
    auto [request, cancel] = base::WithTimeout(ctx, kWatchRequestLimit);
    auto status = watch(request, seen);
    cancel();
    if (!status) {
      // A request that failed because the caller ended the watch is neither counted nor reported.
      if (ctx.Done()) return base::Ok();
      ++failures;
      out << fmt::format("the watch dropped (attempt {}): {}\n", failures, status.error().message())
          << std::flush;
      continue;
    }
    // Compared for equality, so a generation lower than the one seen is printed too. An answer
    // without news still shows that the Guardian is reachable, hence the reset, and idle_delay
    // keeps quick unchanged answers from becoming a tight loop.
    if (status->StatusGeneration == seen) {
      if (!ctx.Wait(idle_delay)) return base::Ok();
      failures = 0;
      continue;
    }
    if (auto printed = printWatchedStatus(out, json, *status); !printed) return printed;
    failures = 0;
    // Moves only once the status is written, so it stays the generation the reader last got.
    seen = status->StatusGeneration;
  }
}

base::Status statusWatchLoop(const base::Context& ctx, std::ostream& out, bool json,
                             const std::string& socket_path) {
  const guardianapi::Client client(socket_path, kWatchRequestLimit);
  const guardianCall probe_call{
      .socket = socket_path, .what = "report its status", .bound = kProbeLimit};
  const guardianCall watch_call{
      .socket = socket_path, .what = "report the next change", .bound = kWatchRequestLimit};
  // Only the probe goes through callGuardian, with its 5 s bound. Long polls call the client
  // directly under the 40 s context made by the loop, and watch_call serves just to word their
  // errors.
  return statusWatchLoopWith(
      ctx, out, json,
      [socket_path, probe_call](const base::Context& c) {
        return callGuardian<watchProbe>(c, probe_call, [&](const base::Context& bounded) {
          return probeGuardian(bounded, socket_path);
        });
      },
      [client, watch_call](const base::Context& c, std::uint64_t seen) {
        auto status = client.StatusWatch(c, seen);
        if (status) return status;
        // The loop itself ends quietly on an interruption; what is left is the Guardian's.
        return base::Result<guardianapi::Status>(base::Fail(
            guardianCallError(status.error(), watch_call, base::Context::Background())));
      },
      watchBackoff, 1s);
}

}  // namespace trelm::cli
