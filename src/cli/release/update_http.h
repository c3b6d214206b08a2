// GET requests to the release site over libcurl: TLS with the build's CA file or the
// system's trust store, redirects followed to HTTPS only, and every body read to a fixed
// bound, so a hostile or broken site cannot exhaust memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/release/download_progress.h"
#include "cli/release/download_stall.h"

namespace trelm::cli {

// What a release download holds in memory at most: far above a macOS package (128 MiB) or
// an executable, so a larger reply is not a release.
inline constexpr std::size_t kMaxReleaseDownloadBytes = std::size_t{256} << 20;

struct httpClient {
  // Sent as "User-Agent": "trelm-update/" and the running version.
  std::string user_agent;
  // The CA certificates to trust; empty: the system's trust store.
  std::string ca_file;
  // The TCP connection and its TLS handshake together.
  base::Duration connect_timeout = std::chrono::seconds(20);
  // From the request to the end of the reply's header.
  base::Duration header_timeout = std::chrono::seconds(30);
  // The whole request; zero: none (downloads rely on the stall guard).
  base::Duration overall_timeout{0};
  base::Duration stall = downloadStallTimeout;
  // The schemes a request may start with, as libcurl lists them. Redirects are followed to
  // "https" only, whatever this says; only tests of loopback servers add "http".
  std::string protocols = "https";
  // Connections over IPv4 only, with no proxy from the environment: a caller that asks for
  // this host's own public IPv4 address.
  bool direct_ipv4 = false;
};

struct httpReply {
  long status = 0;
  // The reply's Content-Length; -1 when it gave none.
  std::int64_t content_length = -1;
  // Of a 200 reply: at most the limit asked for; of any other: nothing.
  std::string body;
  // The body went on past the limit, and the transfer was ended there.
  bool cut = false;
};

struct httpBody {
  std::size_t limit = 0;
  // A 200 reply's header has arrived, with its Content-Length (-1 when none).
  std::function<void(std::int64_t total)> on_start;
  // A 200 reply delivered `n` more bytes.
  std::function<void(std::size_t n)> on_read;
};

// Carried by a failure to reach the site at all: no address for its name, no connection, no
// answer in time, or the connection lost. A site that answered, or a certificate that was
// refused, is something else.
struct httpSiteUnreachable {};

// One GET bound to the context. Failures: the context's error, errTransferStalled, or
// "Get %q: <cause>" (a transport failure, the header time-out included).
base::Result<httpReply> httpGetContext(const base::Context& ctx, const httpClient& client,
                                       const std::string& url, const httpBody& body);

// The body of a 200 reply, at most `limit` bytes (a longer one is cut there; the caller
// compares it with what it expects), with progress lines to `emit` when given; another
// status is "downloading %s returned %d".
base::Result<std::string> downloadBytesReporting(const base::Context& ctx, const httpClient& client,
                                                 const std::string& url, const progressEmit& emit,
                                                 std::size_t limit);

}  // namespace trelm::cli
