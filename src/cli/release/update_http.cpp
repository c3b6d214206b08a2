/*
 * Runs one GET through a libcurl easy handle and gathers the reply in memory under fixed bounds.
 * httpGetContext keeps a transfer on its stack, which libcurl hands back to the header, body and
 * progress callbacks; they share it without a lock because they run inside curl_easy_perform. The
 * callbacks note in it why they ended a transfer, since libcurl's own code says only that a
 * callback did. After the call those notes decide between a reply and an error.
 * downloadBytesReporting adds progress lines and accepts status 200 alone.
 */
#include "cli/release/update_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/quote.h"

namespace trelm::cli {
namespace {

// What is read of a reply that is not 200 before the transfer is ended: enough for an
// error page, nothing a site can grow.
constexpr std::size_t kMaxDiscardedBytes = 64 << 10;

// Set by onTick only; none also covers a transfer that onBody or libcurl itself ended.
enum class stopReason { none, canceled, stalled, no_header };

// The state of one request. It refers to the caller's context, client and body, so it must not
// outlive the httpGetContext call.
struct transfer {
  CURL* handle = nullptr;
  const base::Context& ctx;
  const httpClient& client;
  const httpBody& body;
  httpReply reply;
  base::Clock::SteadyTime started;
  stallGuard stall;
  bool header_done = false;
  bool started_body = false;
  std::size_t discarded = 0;
  stopReason stop = stopReason::none;
};

// Runs once per request: on the first body chunk, or after the transfer when the body was empty.
void startBody(transfer& t) {
  t.started_body = true;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.reply.status);
  curl_off_t length = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.reply.content_length = length;
  // Returning here leaves the body empty and on_start uncalled, so an error page starts no
  // progress lines.
  if (t.reply.status != 200) return;
  // A package is held once: grown in place to its announced length, never copied on the way.
  if (length > 0) t.reply.body.reserve(std::min(static_cast<std::size_t>(length), t.body.limit));
  if (t.body.on_start) t.body.on_start(t.reply.content_length);
}

// A return value below the chunk's length makes libcurl end the transfer with CURLE_WRITE_ERROR;
// httpGetContext tells that deliberate end from a real failure by cut and discarded.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t length = size * count;
  if (!t.started_body) startBody(t);
  t.stall.Received(base::RealClock().SteadyNow());
  if (t.reply.status != 200) {
    t.discarded += length;
    return t.discarded > kMaxDiscardedBytes ? 0 : length;
  }
  // The body never exceeds the limit, so this cannot wrap. With a limit of 100 and 90 bytes held,
  // a chunk of 30 has 10 appended, sets cut and returns 0. A body of exactly 100 bytes is not cut.
  const std::size_t room = t.body.limit - t.reply.body.size();
  const std::size_t taken = std::min(room, length);
  t.reply.body.append(data, taken);
  if (taken > 0 && t.body.on_read) t.body.on_read(taken);
  if (taken < length) {
    t.reply.cut = true;
    return 0;
  }
  return length;
}

// The end of a reply's header that is not a redirect being followed.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::string_view line(data, size * count);
  // A blank line ends one header block, and each redirect hop sends its own. A 3xx block leaves
  // header_done false, so the header time-out goes on counting from the start across hops.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status >= 400) t.header_done = true;
    t.stall.Received(base::RealClock().SteadyNow());
  }
  return size * count;
}

// Called by the transfer about once a second and on every chunk: the place where the
// context, the header time-out and the stall guard end it.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<transfer*>(user);
  const auto now = base::RealClock().SteadyNow();
  // The context is looked at first, so a canceled request is reported as canceled even when a time
  // limit has passed as well.
  if (t.ctx.Done()) {
    t.stop = stopReason::canceled;
  } else if (!t.header_done && now - t.started >= t.client.header_timeout) {
    t.stop = stopReason::no_header;
  } else if (t.header_done && t.stall.Stalled(now)) {
    t.stop = stopReason::stalled;
  }
  // A nonzero return makes libcurl abort the transfer.
  return t.stop == stopReason::none ? 0 : 1;
}

long millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void initCurlOnce() {
  // call_once makes threads that arrive together wait until the one initialization is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void configure(CURL* handle, const std::string& url, const httpClient& client, transfer& t, char* error_text) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, client.protocols.c_str());
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, millis(client.connect_timeout));
  // Without this option libcurl sets no limit on the whole transfer.
  if (client.overall_timeout > base::Duration::zero()) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, millis(client.overall_timeout));
  }
  if (!client.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, client.ca_file.c_str());
  if (client.direct_ipv4) {
    curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    // The asterisk matches every host, which switches off proxies named in the environment.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  }
  // Keeps libcurl from using signals for its time-outs, which a program with several threads
  // needs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, client.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onTick);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
  // libcurl calls onTick only with this set to 0; otherwise cancellation, the header time-out and
  // the stall guard would have no effect.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

// CURLE_PARTIAL_FILE is a connection closed before the announced length arrived. Certificate
// errors fall to the default and stay unmarked.
bool outOfReach(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

base::Error markedUnreachable(base::Error err) {
  err.WithDetail(httpSiteUnreachable{});
  return err;
}

// The recorded stop reason goes before libcurl's code, which for all three would be the same abort
// by callback.
base::Error stopped(const transfer& t, const std::string& url, CURLcode code, const char* error_text) {
  switch (t.stop) {
    case stopReason::canceled:
      return t.ctx.Err().value_or(base::Error(base::ErrCanceled));
    case stopReason::stalled:
      return markedUnreachable(base::Error(errTransferStalled));
    case stopReason::no_header:
      return markedUnreachable(base::Errorf("Get {}: no reply within {}", base::Quote(url),
                                            base::FormatDuration(t.client.header_timeout)));
    case stopReason::none:
      break;
  }
  // libcurl does not fill the error buffer for every failure, so an empty one falls back to the
  // code's general text.
  base::Error failed =
      base::Errorf("Get {}: {}", base::Quote(url), error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  return outOfReach(code) ? markedUnreachable(std::move(failed)) : failed;
}

}  // namespace

base::Result<httpReply> httpGetContext(const base::Context& ctx, const httpClient& client,
                                       const std::string& url, const httpBody& body) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail(base::Errorf("Get {}: curl_easy_init failed", base::Quote(url)));
  const auto start = base::RealClock().SteadyNow();
  transfer t{.handle = curl.get(), .ctx = ctx, .client = client, .body = body, .reply = {}, .started = start,
             .stall = stallGuard(client.stall, start)};
  char error_text[CURL_ERROR_SIZE] = {};
  configure(curl.get(), url, client, t, error_text);
  const CURLcode code = curl_easy_perform(curl.get());
  // A write error caused by onBody itself counts as a reply. A 404 page of 100 KiB, for example,
  // is ended past 64 KiB and still comes back with its status.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stop == stopReason::none &&
                           (t.reply.cut || t.discarded > kMaxDiscardedBytes))) {
    // An empty body never calls onBody, so the status and length are read here, before the handle
    // is freed.
    if (!t.started_body) startBody(t);
    return std::move(t.reply);
  }
  return base::Fail(stopped(t, url, code, error_text));
}

base::Result<std::string> downloadBytesReporting(const base::Context& ctx, const httpClient& client,
                                                 const std::string& url, const progressEmit& emit,
                                                 std::size_t limit) {
  std::unique_ptr<progressReader> progress;
  httpBody body{.limit = limit, .on_start = {}, .on_read = {}};
  if (emit) {
    // on_read may use progress unchecked because startBody calls on_start before the first bytes
    // are counted.
    body.on_start = [&](std::int64_t total) { progress = std::make_unique<progressReader>(total, emit, base::RealClock()); };
    body.on_read = [&](std::size_t n) { progress->Read(static_cast<std::int64_t>(n)); };
  }
  auto reply = httpGetContext(ctx, client, url, body);
  // Comes before the reply is examined, so a download that broke off midway still reports how far
  // it got.
  if (progress) progress->Finish();
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) return base::Fail(base::Errorf("downloading {} returned {}", url, reply->status));
  return std::move(reply->body);
}

}  // namespace trelm::cli
