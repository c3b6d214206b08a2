/*
 * Posts a report's bytes with libcurl and hands back only the answer's status. PostReport sets up
 * a new handle for each call, and two callbacks can end the transfer early: one when the caller's
 * context is done, the other at the first byte of the answer's body. Both endings reach the code
 * after curl_easy_perform as curl errors, which it turns into the context's error or the status
 * already received.
 */
#include "guardian/report/upload.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "base/url.h"

namespace trelm::guardian {
namespace {

// Global set-up has to precede the first handle, and call_once makes concurrent first callers wait
// for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A nonzero result makes curl abort the transfer.
int StopWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->Done() ? 1 : 0;
}

// Refusing the first byte of the answer's body ends the transfer: it is never read.
size_t DropBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

bool IsHTTPSEndpoint(std::string_view endpoint) {
  auto url = base::ParseURL(endpoint);
  return url && url->scheme == "https" && !url->Hostname().empty();
}

base::Result<int> PostReport(const base::Context& ctx, const ReportUpload& upload) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{curl_easy_init(), curl_easy_cleanup};
  if (!curl) return base::Fail(base::Error("curl: cannot start a transfer"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all};
  std::string agent = "User-Agent: " + upload.user_agent;
  headers.reset(curl_slist_append(headers.release(), agent.c_str()));
  // An empty value removes the header, so curl does not wait for a "100 Continue" before a larger
  // body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, upload.endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Straight to the collector, through the tunnel: a proxy named in the environment would
  // carry the report elsewhere, outside it.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // curl keeps this pointer without copying, so the body must live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, upload.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.body.size()));
  // curl reads zero as no limit, so the timeout must be at least one millisecond.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(upload.timeout).count()));
  // Without this curl would not call StopWhenDone.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, StopWhenDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DropBody);
  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A refused body still leaves the status the answer's head gave.
  if (code == CURLE_WRITE_ERROR && status > 0) return static_cast<int>(status);
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return base::Fail(*ctx.Err());
  if (code != CURLE_OK) return base::Fail(base::Errorf("Post {}: {}", upload.endpoint, curl_easy_strerror(code)));
  return static_cast<int>(status);
}

}  // namespace trelm::guardian
