/*
 * Fetches a proxy-core executable over HTTP with libcurl and returns its bytes once their SHA-256
 * matches, or builds the public release address when none is configured. During a transfer OnBody
 * and OnHeader fill one Transfer on DownloadBinary's stack. Afterwards DownloadBinary uses it to
 * tell a failed connection, a bad status and a broken body apart.
 */
#include "provision/download.h"

#include <curl/curl.h>

#include <chrono>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/quote.h"
#include "provision/provision.h"

namespace trelm::provision::detail {

namespace {

// The projects' public release downloads.
constexpr std::string_view kSingboxReleases = "https://github.com/SagerNet/sing-box/releases/download";
constexpr std::string_view kBrookReleases = "https://github.com/txthinking/brook/releases/download";

// Far above any proxy-core executable; a larger reply is not one.
constexpr std::size_t kMaxBodyBytes = std::size_t{512} << 20;

struct Transfer {
  std::string body;
  bool too_large = false;
  // The status of the response whose headers were last seen in full; a redirect that is
  // being followed does not count, so a failure while fetching its target is a transport
  // failure rather than a broken reply.
  int status = 0;
  // True once the blank line after a non-redirect response's headers was seen; it separates "could
  // not fetch" from "could not read the reply".
  bool final_headers = false;
  // Status of the header block now being read; it moves to status at the blank line unless it is a
  // 3xx.
  int pending_status = 0;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // Returning fewer bytes than were offered makes libcurl abort the transfer with a write error;
  // too_large lets DownloadBinary report the real reason. A body of exactly 512 MiB still passes.
  if (transfer.body.size() + length > kMaxBodyBytes) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, length);
  return length;
}

// libcurl calls this once per header line, for each response in a redirect chain. With 302 then
// 200, the first blank line leaves status at 0 and final_headers false, and the second sets 200
// and true.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.final_headers = false;
    transfer.pending_status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), transfer.pending_status);
    }
  } else if (line == "\r\n" || line == "\n") {
    bool redirect = transfer.pending_status >= 300 && transfer.pending_status < 400;
    if (!redirect) {
      transfer.status = transfer.pending_status;
      transfer.final_headers = true;
    }
  }
  return size * count;
}

// curl_global_init is not thread-safe in every libcurl build, so concurrent first downloads must
// not both run it.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<std::string> DefaultDownloadURL(std::string_view name, std::string_view version,
                                             std::string_view os, std::string_view arch) {
  if (name == "sing-box") {
    if (os != "windows" || version.empty()) {
      base::Error err("reality 传输需要内嵌 sing-box、singbox_url 或 singbox_bin");
      return base::Fail(std::move(err.WithCause(base::Error(ErrCoreNotCarried))));
    }
    // The tag keeps the "v" and the file name drops it, so "v1.14.3" and "1.14.3" give the same
    // address.
    if (version.starts_with('v')) version.remove_prefix(1);
    return fmt::format("{}/v{}/sing-box-{}-{}-{}.zip", kSingboxReleases, version, version, os, arch);
  }
  if (version.empty()) {
    base::Error err("无内嵌 brook 且无下载地址(brook 版本未知);设 config brook_url 或 brook 本地路径");
    return base::Fail(std::move(err.WithCause(base::Error(ErrCoreNotCarried))));
  }
  return fmt::format("{}/{}/brook_{}_{}", kBrookReleases, version, os, arch);
}

base::Result<std::string> DownloadBinary(const std::string& url, const std::string& sha256,
                                         const std::string& name, base::Duration timeout) {
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail(base::Errorf("下载 {}: curl_easy_init failed", name));
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {};
  auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Limits both the first address and redirect targets, so a server cannot redirect the transfer
  // to another scheme such as file.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Covers the whole transfer, redirects included. libcurl takes 0 as no limit, so a timeout below
  // one millisecond would switch it off.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "trelm");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return base::Fail(base::Errorf("下载 {}: HTTP {}", name, status));
  } else if (transfer.final_headers && transfer.status != 200) {
    // The reply broke off after complete headers with a status other than 200; that status says
    // more than the read error would.
    return base::Fail(base::Errorf("下载 {}: HTTP {}", name, transfer.status));
  } else {
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (transfer.too_large) reason = fmt::format("响应超过 {} 字节", kMaxBodyBytes);
    base::Error cause(fmt::format("Get {}: {}", base::Quote(url), reason));
    // Headers of a 200 had arrived, so the body is what failed, for example 5 bytes under a
    // Content-Length of 100.
    if (transfer.final_headers) return base::Fail(base::Errorf("读 {} 响应: {}", name, cause));
    return base::Fail(base::Errorf("下载 {}: {}", name, cause));
  }
  std::string actual = base::Sha256Hex(transfer.body);
  // Compared as text, so a configured digest in upper case is refused even when the bytes are
  // right.
  if (actual != sha256) {
    return base::Fail(base::Errorf("{} SHA256 不匹配: 期望 {} 实得 {}", name, sha256, actual));
  }
  // body is a member, so a plain return would copy it; the explicit move avoids duplicating a
  // large download.
  return std::move(transfer.body);
}

}  // namespace trelm::provision::detail
