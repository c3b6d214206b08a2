/*
 * Performs a single GET over a connection that is opened before libcurl is involved. The URL is
 * checked and reduced to host and port, the dialer connects, and libcurl then receives that socket
 * through callbacks and runs TLS and HTTP over it. The state the callbacks use lives on the stack
 * of the call and must last until the transfer ends. One time limit covers both dial and transfer,
 * and the context is polled during the transfer so that cancelling it also stops libcurl.
 */
#include "supervisor/dns/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/defer.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/url.h"

namespace trelm::supervisor {

namespace {

void InitCurlOnce() {
  // Global initialisation must happen once, before any handle is used, even when several threads
  // make their first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection dialled before the transfer; libcurl takes its descriptor once.
struct DialledSocket {
  std::unique_ptr<hostnet::Conn> conn;
  // Set on the first request for a socket, so a second one is refused instead of receiving a
  // descriptor that libcurl already owns.
  bool handed_over = false;
};

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  auto& dialled = *static_cast<DialledSocket*>(user);
  if (dialled.handed_over) return CURL_SOCKET_BAD;
  dialled.handed_over = true;
  // Releasing passes ownership to libcurl, which closes the descriptor; the connection object must
  // not close it as well.
  const int fd = dialled.conn->ReleaseFd();
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

// Makes libcurl skip its own connect(), which would fail on a socket that is already connected.
int AlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

struct Transfer {
  const base::Context* ctx = nullptr;
  std::size_t max_body = 0;
  HTTPGetReply reply;
};

// With a limit of 10 bytes, 8 held and 5 arriving, room is 2: two bytes are kept, the reply is
// marked truncated and 0 is returned, which libcurl reports as a write error that Get accepts. A
// body of exactly 10 bytes is not truncated.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::size_t room = transfer.max_body - transfer.reply.body.size();
  transfer.reply.body.append(data, std::min(length, room));
  if (length > room) {
    // Stops the transfer; the part kept is the reply.
    transfer.reply.truncated = true;
    return 0;
  }
  return length;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

struct Target {
  std::string host;
  std::string port;
};

// Rejects other schemes and empty hosts before anything is dialled, and fills in the scheme's
// default port because the dialer needs an explicit one.
base::Result<Target> TargetOf(const std::string& url) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return base::Fail(base::Errorf("unsupported protocol scheme {}", base::Quote(parsed->scheme)));
  }
  if (parsed->Hostname().empty()) return base::Fail(base::Error("http: no Host in request URL"));
  std::string port = parsed->Port();
  if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";
  return Target{parsed->Hostname(), port};
}

// Where libcurl believes it connects: the dialled peer when that is an address (a SOCKS5
// connection shows the proxy's), any address otherwise; libcurl only needs one to skip
// its own name lookup, the socket is ours.
std::string PinnedAddress(const hostnet::Conn& conn) {
  auto split = base::SplitHostPort(conn.RemoteAddr());
  if (split && base::ParseAddr(split->host)) return split->host;
  return "127.0.0.1";
}

// Gives the shorter of the timeout and the time left in the context: 30 s with 10 s left gives 10
// s. Zero means no limit, so an expired deadline becomes 1 ms instead of turning into "unlimited".
base::Duration Remaining(const base::Context& ctx, base::Duration timeout) {
  base::Duration limit = timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<base::Duration>(*deadline - ctx.clock().Now());
    left = std::max(left, base::Duration(std::chrono::milliseconds(1)));
    if (limit.count() == 0 || left < limit) limit = left;
  }
  return limit;
}

}  // namespace

HTTPGetter::HTTPGetter(std::shared_ptr<const hostnet::ContextDialer> dialer,
                       HTTPGetOptions options)
    : dialer_(std::move(dialer)), options_(std::move(options)) {}

base::Result<HTTPGetReply> HTTPGetter::Get(const base::Context& ctx, const std::string& url,
                                           const std::vector<std::string>& headers) const {
  auto failed = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("Get {}: {}", base::Quote(url), cause));
  };
  auto target = TargetOf(url);
  if (!target) return failed(target.error());

  // One limit for the whole request: the dial spends part of it, the transfer the rest.
  const base::Duration whole = Remaining(ctx, options_.timeout);
  auto [request_ctx, cancel_request] =
      whole.count() > 0 ? base::WithTimeout(ctx, whole) : base::WithCancel(ctx);
  base::Defer end_request([cancel = cancel_request] { cancel(); });
  DialledSocket dialled;
  auto conn =
      dialer_->DialContext(request_ctx, "tcp", base::JoinHostPort(target->host, target->port));
  if (!conn) return failed(conn.error());
  // Measured again after the dial: if 4 s of a 30 s limit went on connecting, the transfer gets
  // about 26 s.
  const base::Duration limit = Remaining(request_ctx, whole);
  dialled.conn = std::move(*conn);

  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return failed(base::Error("curl_easy_init failed"));
  CURL* handle = curl.get();
  Transfer transfer{.ctx = &request_ctx, .max_body = options_.max_body};
  char error_text[CURL_ERROR_SIZE] = {};

  // The URL keeps the host name, so the Host header and the certificate check still use it; only
  // the address lookup is replaced. The peer address must be read now, before the descriptor is
  // released.
  std::string pin = fmt::format("{}:{}:{}", target->host, target->port, PinnedAddress(*dialled.conn));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr, pin.c_str()), curl_slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  for (const std::string& header : headers) {
    // Appending returns the head of the list, so the old head is released first; otherwise reset
    // would free the list just extended.
    header_list.reset(curl_slist_append(header_list.release(), header.c_str()));
  }

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // The one dialled socket belongs to this host, so a redirect elsewhere could not be served by
  // it.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Never a proxy from the environment: the dialer decides the path.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &dialled);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, AlreadyConnected);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                   options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (limit.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // libcurl reads 0 as no timeout, so a limit below one millisecond is raised to 1.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  // Keeps libcurl from using signals for its timeouts, which does not work well in a threaded
  // process.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "trelm");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls the progress function only when this is switched off.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  // Both conditions are needed: the write error alone does not show that our size limit caused it.
  const bool cut_short = code == CURLE_WRITE_ERROR && transfer.reply.truncated;
  if (code != CURLE_OK && !cut_short) {
    // Returns the context's own error, so the caller sees the cancellation or deadline instead of
    // libcurl's "aborted by callback" text.
    if (code == CURLE_ABORTED_BY_CALLBACK && request_ctx.Err()) {
      return failed(*request_ctx.Err());
    }
    // libcurl may leave the buffer empty, so the generic text for the code stands in.
    return failed(base::Error(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  long version = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
  transfer.reply.http_version = version == CURL_HTTP_VERSION_2_0 ? 2
                                : version == CURL_HTTP_VERSION_3 ? 3
                                                                   : 1;
  return std::move(transfer.reply);
}

}  // namespace trelm::supervisor
