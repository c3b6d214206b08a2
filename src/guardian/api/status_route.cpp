/*
 * Serves the guardian's status document over HTTP, either at once or after a long poll, and cuts
 * it down for callers who may not see private details. The query's "wait" and "timeout" values
 * decide how a request is answered: ParkedWatch turns them into a wake-up registration and a time
 * limit, while ServeStatus can wait on the publisher itself. Both paths end in a published
 * snapshot, which passes through PublicStatus unless private details are allowed, and is then
 * encoded as JSON. The public copy starts empty and gains just the fields named here.
 */
#include "guardian/api/status_route.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <string>

#include "base/url.h"
#include "coreapi/public_view.h"

namespace trelm::guardian {

namespace {

// Accepts the text only when digits fill it to the end. Empty text, "12x" and
// 18446744073709551616, one past the 64-bit maximum, all give nullopt, so a caller can't mistake a
// partial or wrapped number for a real one.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  return base::ParseQueryLenient(raw_query).Get(key);
}

base::http::Response StatusReply(const guardianapi::Status& status) {
  auto bytes = guardianapi::MarshalJSON(status);
  if (!bytes) {
    return base::http::JsonResponse(500, R"({"error":"status encoding failed"})");
  }
  return base::http::JsonResponse(200, *bytes);
}

using CoreFieldCopy = void (*)(const guardianapi::CoreRuntime& from, guardianapi::CoreRuntime& to);

// How each field of the Core's facts that may be public is copied, under its key. Only the
// keys of the shared list of public facts are copied.
CoreFieldCopy CopyOf(std::string_view key) {
  using guardianapi::CoreRuntime;
  // Built once, on the first call, and read-only afterwards. The keys view string literals, so
  // they stay valid for the life of the program. A fact is published only when its key is both
  // here and in the shared list; a key on one side alone copies nothing.
  static const std::map<std::string_view, CoreFieldCopy, std::less<>> copies = {
      {"reachable", [](const CoreRuntime& f, CoreRuntime& t) { t.Reachable = f.Reachable; }},
      {"tunnel_healthy", [](const CoreRuntime& f, CoreRuntime& t) { t.TunnelHealthy = f.TunnelHealthy; }},
      {"routes_installed", [](const CoreRuntime& f, CoreRuntime& t) { t.RoutesInstalled = f.RoutesInstalled; }},
      {"dns_listening", [](const CoreRuntime& f, CoreRuntime& t) { t.DNSListening = f.DNSListening; }},
      {"udp_required", [](const CoreRuntime& f, CoreRuntime& t) { t.UDPRequired = f.UDPRequired; }},
      {"udp_ready", [](const CoreRuntime& f, CoreRuntime& t) { t.UDPReady = f.UDPReady; }},
      {"latency_ms", [](const CoreRuntime& f, CoreRuntime& t) { t.LatencyMS = f.LatencyMS; }},
      {"latency_recent_ms", [](const CoreRuntime& f, CoreRuntime& t) { t.LatencyRecentMS = f.LatencyRecentMS; }},
      {"proxy_conns", [](const CoreRuntime& f, CoreRuntime& t) { t.ProxyConns = f.ProxyConns; }},
      {"direct_conns", [](const CoreRuntime& f, CoreRuntime& t) { t.DirectConns = f.DirectConns; }},
      {"bytes_up", [](const CoreRuntime& f, CoreRuntime& t) { t.BytesUp = f.BytesUp; }},
      {"bytes_down", [](const CoreRuntime& f, CoreRuntime& t) { t.BytesDown = f.BytesDown; }},
      {"udp_mode", [](const CoreRuntime& f, CoreRuntime& t) { t.UDPMode = f.UDPMode; }},
      {"settling_connections",
       [](const CoreRuntime& f, CoreRuntime& t) { t.SettlingConnections = f.SettlingConnections; }},
  };
  const auto found = copies.find(key);
  return found == copies.end() ? nullptr : found->second;
}

}  // namespace

guardianapi::CoreRuntime PublicCore(const guardianapi::CoreRuntime& core) {
  // Fields that no listed fact copies keep their default values, so a private value can't slip
  // through.
  guardianapi::CoreRuntime shown;
  for (const coreapi::PublicCoreFact& fact : coreapi::PublicCoreFacts()) {
    if (fact.guardian_key.empty()) continue;
    if (const CoreFieldCopy copy = CopyOf(fact.guardian_key)) copy(core, shown);
  }
  return shown;
}

std::optional<std::uint64_t> ParseWatchGeneration(std::string_view raw_query) {
  // Digits only: from_chars takes no sign for an unsigned type.
  return ParseUnsigned(QueryValue(raw_query, "wait"));
}

base::Duration ParseWatchTimeout(std::string_view raw_query) {
  const std::string text = QueryValue(raw_query, "timeout");
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // Strips one sign at most, because ParseUnsigned takes none. "+5" leaves "5", while "+-5" leaves
  // "-5", which fails to parse and gets the longest wait.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const auto magnitude = ParseUnsigned(digits);
  // Not an integer, or beyond a 64-bit integer: the longest wait.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  // The negative side reaches one further, as in a signed 64-bit integer: -9223372036854775808 is
  // still a number and gets the shortest wait below, while -9223372036854775809 is out of range
  // and gets the longest.
  if (!magnitude || *magnitude > limit) return kMaxWatchTimeout;
  if (negative) return kMinWatchTimeout;
  // The value is capped before it becomes a duration, so a huge count of seconds can't overflow in
  // a conversion to a finer unit: 600 becomes 25, and 3 stays 3.
  return ClampWatchTimeout(std::chrono::seconds(std::min<std::uint64_t>(*magnitude, 25)));
}

guardianapi::Status PublicStatus(const guardianapi::Status& status) {
  guardianapi::Status shown;
  shown.SchemaVersion = status.SchemaVersion;
  shown.StatusGeneration = status.StatusGeneration;
  shown.Desired = status.Desired;
  shown.DesiredChangedBy = status.DesiredChangedBy;
  shown.DesiredChangedAt = status.DesiredChangedAt;
  shown.Phase = status.Phase;
  shown.CoreVersion = status.CoreVersion;
  shown.ProtectionState = status.ProtectionState;
  shown.Display = status.Display;
  shown.NetworkGeneration = status.NetworkGeneration;
  shown.Recovery = guardianapi::RedactRecoverySnapshot(status.Recovery);
  shown.LastError = status.LastError;
  shown.GuardianVersion = status.GuardianVersion;
  shown.RuntimeVersion = status.RuntimeVersion;
  shown.DNSState = status.DNSState;
  shown.DNSManaged = status.DNSManaged;
  shown.Capabilities = status.Capabilities;
  // A status without Core facts stays without them, so a reader can tell an absent Core from one
  // whose facts are all defaults.
  if (status.Core) shown.Core = PublicCore(*status.Core);
  shown.LastErrorGeneration = status.LastErrorGeneration;
  return shown;
}

std::optional<base::http::Park> ParkedWatch(StatusPublisher& publisher, std::string_view raw_query) {
  const auto generation = ParseWatchGeneration(raw_query);
  if (!generation) return std::nullopt;
  // The callback keeps its own copy of the generation but only a reference to the publisher, which
  // must therefore outlive the park. The query text is fully parsed here and isn't needed later.
  return base::http::Park{
      .watch = [&publisher, client = *generation](std::function<void()> wake) {
        return publisher.Watch(client, std::move(wake));
      },
      .timeout = ClampWatchTimeout(ParseWatchTimeout(raw_query)),
  };
}

base::http::Response ServeStatus(StatusPublisher& publisher, const base::Context& ctx,
                                 const base::http::Request& request, bool private_details) {
  if (request.method != "GET") {
    return base::http::JsonResponse(405, R"({"error":"method not allowed"})");
  }
  const auto generation = ParseWatchGeneration(request.raw_query);
  // A parked request has already done its waiting, so it must not wait a second time even though
  // its query still carries "wait". Without a valid generation, as in "wait=abc", the current
  // document is used too.
  PublishedStatus published = generation && !request.parked
                                  ? publisher.Wait(ctx, *generation, ParseWatchTimeout(request.raw_query))
                                  : publisher.Current();
  return StatusReply(private_details ? published.status : PublicStatus(published.status));
}

}  // namespace trelm::guardian
