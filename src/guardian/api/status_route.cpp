#include "guardian/api/status_route.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "base/url.h"

namespace trelm::guardian {

namespace {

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

}  // namespace

std::optional<std::uint64_t> ParseWatchGeneration(std::string_view raw_query) {
  // Digits only: from_chars takes no sign for an unsigned type.
  return ParseUnsigned(QueryValue(raw_query, "wait"));
}

base::Duration ParseWatchTimeout(std::string_view raw_query) {
  const std::string text = QueryValue(raw_query, "timeout");
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const auto magnitude = ParseUnsigned(digits);
  // Not an integer, or beyond a 64-bit integer: the longest wait.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (!magnitude || *magnitude > limit) return kMaxWatchTimeout;
  if (negative) return kMinWatchTimeout;
  return ClampWatchTimeout(std::chrono::seconds(std::min<std::uint64_t>(*magnitude, 25)));
}

guardianapi::Status WithoutPrivateDetails(guardianapi::Status status) {
  status.DNSServers.clear();
  if (status.Core) {
    status.Core->Server.clear();
    status.Core->RuleHits.clear();
    status.Core->FailingRules.clear();
    status.Core->BypassingAppDetails.clear();
  }
  return status;
}

base::http::Response ServeStatus(StatusPublisher& publisher, const base::Context& ctx,
                                 const base::http::Request& request, bool private_details) {
  if (request.method != "GET") {
    return base::http::JsonResponse(405, R"({"error":"method not allowed"})");
  }
  PublishedStatus published = ParseWatchGeneration(request.raw_query)
                                  ? publisher.Wait(ctx, *ParseWatchGeneration(request.raw_query),
                                                   ParseWatchTimeout(request.raw_query))
                                  : publisher.Current();
  if (!private_details) published.status = WithoutPrivateDetails(std::move(published.status));
  return StatusReply(published.status);
}

}  // namespace trelm::guardian
