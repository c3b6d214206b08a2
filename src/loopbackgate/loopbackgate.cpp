/*
 * Guards a loopback page by checking each request against the bound address, its origin and a
 * random token, in that order. New makes the token, BindTo must supply the address before requests
 * can pass, and the first failed check writes the refusal.
 */
#include "loopbackgate/loopbackgate.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/url.h"

namespace trelm::loopbackgate {
namespace {

constexpr size_t kTokenBytes = 32;

// Always returns false, so a check can fill in the answer and refuse in one statement.
bool Refuse(base::http::Response& refusal, int status, std::string_view message) {
  refusal = base::http::TextResponse(status, fmt::format("{}\n", message));
  refusal.headers.Set("X-Content-Type-Options", "nosniff");
  return false;
}

std::string QueryToken(const base::http::Request& request) {
  return base::ParseQueryLenient(request.raw_query).Get("t");
}

}  // namespace

Gate New(const RandomSource& random) {
  Gate gate;
  std::optional<std::string> bytes = random ? random(kTokenBytes) : base::RandomBytes(kTokenBytes);
  // A short result from the source is treated as a failure and leaves the token empty.
  if (bytes && bytes->size() == kTokenBytes) gate.token_ = base::kBase64RawURL.Encode(*bytes);
  return gate;
}

bool Gate::Allow(base::http::Response& refusal, const base::http::Request& request, bool require_origin) const {
  // Must come first: an empty token would equal the empty value of a request without "t".
  if (token_.empty() || addr_.empty()) return Refuse(refusal, 503, "leak check gate unavailable");
  if (request.host != addr_) return Refuse(refusal, 403, "unexpected Host");
  if (request.headers.Has("Origin")) {
    if (request.headers.Get("Origin") != "http://" + addr_) return Refuse(refusal, 403, "unexpected Origin");
  } else if (require_origin) {
    return Refuse(refusal, 403, "missing Origin");
  }
  // Comparison time does not reveal how many leading characters matched.
  if (!base::ConstantTimeEqual(QueryToken(request), token_)) return Refuse(refusal, 403, "bad token");
  return true;
}

}  // namespace trelm::loopbackgate
