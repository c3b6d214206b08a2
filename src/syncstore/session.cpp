/*
 * Sends HTTP/1.1 requests through one libcurl handle, over sockets that the caller's dial has
 * already connected. Do sets up the handle, blocks in curl_easy_perform while the callbacks fill a
 * transfer, and turns the outcome into a Reply or an error. The handle lives in Impl between
 * calls, which is what lets a later request reuse a connection. Impl refers to the context without
 * owning it, so the context must outlive the session. A libcurl handle must not be used by two
 * threads at once, so calls to Do on one session must not overlap.
 */
#include "syncstore/session.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>


namespace trelm::syncstore {
namespace {

// curl_global_init sets up the whole process, so sessions built at the same time on several
// threads must share a single call, made before curl_easy_init.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one request collects. It lives on Do's stack and the callbacks reach it by pointer, which
// holds because curl_easy_perform returns only once the transfer is over.
struct transfer {
  const base::Context* ctx = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  std::string body;
  std::string status_line;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t length = size * count;
  // Counts over all chunks: with max_body 10 and 8 bytes held, a chunk of 2 still fits and a chunk
  // of 3 stops the transfer.
  if (t.body.size() + length > t.max_body) {
    // libcurl reports a short count as a plain write error; this flag lets Do tell the size limit
    // from other failures.
    t.too_large = true;
    return 0;  // stops the transfer
  }
  t.body.append(data, length);
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which is how a
  // cancelled context ends a running request.
  return static_cast<transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Keeps the last status line libcurl saw ("HTTP/1.1 204 No Content"), without the protocol.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // libcurl passes one header line at a time, with its line end and no terminator. In "HTTP/1.1
    // 204 No Content" the first space is at index 8, so rest starts at "204" and loses the line
    // end below.
    const auto space = line.find(' ');
    auto rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    static_cast<transfer*>(user)->status_line = std::string(rest);
  }
  return length;
}

// The dialled socket is connected already, so libcurl must be told to skip its own connect.
int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

}  // namespace

struct Session::Impl {
  const base::Context& ctx;
  DialFn dial;
  std::string store_addr;
  base::Duration request_timeout;
  Reuse reuse = Reuse::kKeep;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{nullptr, curl_easy_cleanup};
  std::string dial_error;

  // libcurl asks for a socket whenever its pool has no live connection to reuse.
  static curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr*) {
    auto& self = *static_cast<Impl*>(user);
    auto conn = self.dial(self.ctx);
    if (!conn) {
      // libcurl would report only that it could not connect, so the dial's own message is kept for
      // Do to use.
      self.dial_error = conn.error().message();
      return CURL_SOCKET_BAD;
    }
    // conn is destroyed when this function returns, so the socket has to be taken out of it first.
    // From then on libcurl owns the descriptor and closes it.
    const int fd = (*conn)->ReleaseFd();
    if (fd < 0) self.dial_error = "the dialled connection has no socket";
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
  }

  // The shorter of request_timeout and the time left before the context's deadline: 30 s with 5 s
  // left gives 5000. A deadline already passed gives 1, because libcurl reads 0 as no limit at
  // all; the last max does the same for a limit that rounds down to 0.
  long timeoutMillis() const {
    auto limit = request_timeout;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<base::Duration>(*deadline - ctx.clock().Now());
      limit = std::min(limit, std::max(left, base::Duration(std::chrono::milliseconds(1))));
    }
    return static_cast<long>(
        std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), 1));
  }
};

Session::Session(const base::Context& ctx, DialFn dial, std::string store_addr, base::Duration request_timeout,
                 Reuse reuse)
    : impl_(new Impl{.ctx = ctx,
                     .dial = std::move(dial),
                     .store_addr = std::move(store_addr),
                     .request_timeout = request_timeout,
                     .reuse = reuse}) {
  initCurlOnce();
  // A failure here leaves a null handle, which Do reports on each call.
  impl_->curl.reset(curl_easy_init());
}

Session::~Session() = default;

base::Result<Reply> Session::Do(std::string_view method, const std::string& target,
                                          const std::string& body, std::size_t max_body) {
  CURL* handle = impl_->curl.get();
  if (!handle) return base::Fail(base::Error("curl_easy_init failed"));
  // A reset keeps the pool's live connections.
  curl_easy_reset(handle);
  const std::string url = "http://" + impl_->store_addr + target;
  // The socket is ours; libcurl needs an address only to skip its own lookup.
  const std::string pin = impl_->store_addr + ":127.0.0.1";
  // libcurl expects host:port:address here, so store_addr has to include its port.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr, pin.c_str()), curl_slist_free_all);
  // No "Expect: 100-continue" wait before a PUT's body.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Expect:"), curl_slist_free_all);
  // Appending to a list that has an entry leaves its head in place, so headers still frees the
  // whole list.
  if (impl_->reuse == Reuse::kOneRequest) curl_slist_append(headers.get(), "Connection: close");
  transfer t{.ctx = &impl_->ctx, .max_body = max_body};
  char error_text[CURL_ERROR_SIZE] = {};
  impl_->dial_error.clear();

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, Impl::openSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, impl_.get());
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, impl_->timeoutMillis());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "trelm");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; without this onProgress never runs and a cancelled context
  // goes unnoticed until the timeout.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
  const std::string verb(method);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (method == "PUT") {
    // libcurl keeps the pointer and does not copy, so body must stay unchanged until the transfer
    // ends. The explicit size lets it contain zero bytes. The custom verb above keeps the request
    // a PUT, where these options alone would make it a POST.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  const CURLcode code = curl_easy_perform(handle);
  // Comes before the general check, since stopping in onBody also makes code an error.
  if (t.too_large) return base::Fail(ErrReplyTooLarge);
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK && impl_->ctx.Err()) {
      return base::Fail(base::Errorf("{} {}: {}", verb, url, *impl_->ctx.Err()));
    }
    // Takes the most specific reason there is: the dial's message, then libcurl's detail for this
    // request, then its general text for the code.
    std::string why = !impl_->dial_error.empty() ? impl_->dial_error
                      : error_text[0] != '\0'    ? std::string(error_text)
                                                 : std::string(curl_easy_strerror(code));
    return base::Fail(base::Errorf("{} {}: {}", verb, url, why));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return Reply{.status = static_cast<int>(status),
               .status_line = std::move(t.status_line),
               .body = std::move(t.body)};
}

}  // namespace trelm::syncstore
