/*
 * Asks a receiver over HTTP or HTTPS which address a request came from, and sorts the outcome into
 * expected, unexpected, invalid or unreachable. probeReceiver makes one request with a fresh
 * libcurl handle; its callbacks share one transfer on the stack, which collects the body and ends
 * the request when the context does. The finished answer goes to judgeReceiverAnswer.
 * sampleMaintenanceProbe repeats whatever probe it is given until its context ends, and tallies
 * the results.
 */
#include "leakaudit/probe.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace trelm::leakaudit {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 850ms;
constexpr auto kRequestLimit = 900ms;
// Shorter than the request limit, so a slow probe can overrun several ticks;
// sampleMaintenanceProbe allows for that.
constexpr auto kProbeInterval = 250ms;
// An answer of "ip=" and a fully written IPv6 address takes 42 bytes, which leaves room for white
// space.
constexpr std::size_t kMaxAnswerBytes = 128;

// libcurl's global setup must precede the first handle; the once flag lets several threads probe
// at the same time.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl keeps a bare pointer to this during the request, so it must live until curl_easy_perform
// returns.
struct transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  bool too_long = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t bytes = size * count;
  // Returning less than was offered makes libcurl abort with a write error, and too_long tells
  // that apart from a real failure. With 100 bytes held, 28 more fit and 29 do not.
  if (t->body.size() + bytes > kMaxAnswerBytes) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, bytes);
  return bytes;
}

// A nonzero return makes libcurl abort, so a cancelled context need not wait for the time limit.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(user)->ctx->Done() ? 1 : 0;
}

// A certificate that does not verify, a peer that does not speak TLS at all, or one that does
// not speak HTTP (libcurl calls bare bytes an unsupported protocol), is an answer that breaks
// the receiver's format, not a missing one.
bool brokenAnswer(CURLcode code) {
  switch (code) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    // Timeouts and refused connections land here and are left for the caller to sort.
    default:
      return false;
  }
}

long limitMillis(const base::Context& ctx) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - ctx.clock().Now());
    // At least 1 ms, because libcurl takes 0 as no limit at all. With 300 ms left the result is
    // 300, with 5 s left 900, and past the deadline 1.
    limit = std::clamp(left, std::chrono::milliseconds(1), limit);
  }
  return static_cast<long>(limit.count());
}

using curlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void addToCounts(probeCounts& counts, std::string_view result) {
  if (result == kProbeExpected) {
    ++counts.Expected;
  } else if (result == kProbeUnexpected) {
    ++counts.Unexpected;
  } else if (result == kProbeUnreachable) {
    ++counts.Unreachable;
  } else {
    // Any text other than the three above counts as invalid.
    ++counts.InvalidResponse;
  }
}

}  // namespace

std::string judgeReceiverAnswer(long status, std::string_view body, bool too_long,
                                const base::IPAddr& expected) {
  if (status != 200 || too_long || body.size() > kMaxAnswerBytes) return std::string(kProbeInvalid);
  const std::string_view trimmed = base::TrimSpace(body);
  if (!trimmed.starts_with("ip=")) return std::string(kProbeInvalid);
  auto seen = base::ParseAddr(trimmed.substr(3));
  if (!seen || !seen->Zone().empty() || !(seen->IsGlobalUnicast() || seen->IsLoopback())) {
    return std::string(kProbeInvalid);
  }
  return std::string(seen->Unmap() == expected ? kProbeExpected : kProbeUnexpected);
}

std::string probeReceiver(const base::Context& ctx, const maintenanceProbeConfig& probe,
                          const probeOptions& options) {
  if (ctx.Done()) return std::string(kProbeUnreachable);
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::string(kProbeInvalid);
  CURL* handle = curl.get();
  transfer t{.ctx = &ctx, .body = {}, .too_long = false};
  // Whatever host the URL names, the connection goes to the receiver's own address.
  const std::string connect_to = "::" + probe.DialAddress;
  // The two empty fields in front match any host and port. libcurl does not copy these lists, so
  // their owners must outlast the request.
  curlList connect(curl_slist_append(nullptr, connect_to.c_str()), curl_slist_free_all);
  curlList headers(curl_slist_append(nullptr, "Cache-Control: no-cache"), curl_slist_free_all);
  if (!connect || !headers) return std::string(kProbeInvalid);

  curl_easy_setopt(handle, CURLOPT_URL, probe.URL.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect.get());
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // A redirect is not followed; its status is not 200, so it is judged invalid.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // A reused connection could keep an older route; a new one shows the route in use now.
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMillis(ctx));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "trelm");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK || t.too_long) return judgeReceiverAnswer(status, t.body, t.too_long, probe.Expected);
  // Comes before the error codes are judged, since a cancelled request says nothing about the
  // receiver.
  if (ctx.Done()) return std::string(kProbeUnreachable);
  if (brokenAnswer(code) || code == CURLE_URL_MALFORMAT) return std::string(kProbeInvalid);
  // An answer had begun: what failed was reading it.
  if (status > 0) return std::string(kProbeInvalid);
  return std::string(kProbeUnreachable);
}

probeCounts sampleMaintenanceProbe(const base::Context& ctx, const maintenanceProbe& probe) {
  probeCounts counts;
  auto next_tick = ctx.clock().Now() + kProbeInterval;
  while (!ctx.Done()) {
    const std::string result = probe(ctx);
    if (ctx.Done()) {
      // A failure at this point may come from the cancellation itself, so only a real address
      // answer is counted.
      if (result == kProbeExpected || result == kProbeUnexpected) addToCounts(counts, result);
      break;
    }
    addToCounts(counts, result);
    // Like a ticker that keeps one missed tick: after a slow probe the next starts at once.
    const auto now = ctx.clock().Now();
    // Times from the start: a probe done at 100 ms waits until 250; one done at 600 is followed at
    // once, and the next tick moves to 750.
    if (now < next_tick) {
      if (!ctx.Wait(next_tick - now)) break;
      next_tick += kProbeInterval;
    } else {
      while (next_tick <= now) next_tick += kProbeInterval;
    }
  }
  return counts;
}

}  // namespace trelm::leakaudit
