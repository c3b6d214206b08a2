// One HTTP(S) GET through libcurl whose connection is dialled by one of our own dialers (the
// direct dialer bound to the physical interface, or the SOCKS5 client of the tunnel), so
// the request follows the same path as the Core's own traffic. TLS is always verified.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "hostnet/dialer.h"

namespace trelm::supervisor {

struct HTTPGetOptions {
  // The whole request, dial included; zero leaves only the context's deadline.
  base::Duration timeout{};
  // The body is cut at this size; the reply then carries `truncated`.
  std::size_t max_body = std::size_t{64} << 20;
  // Offer HTTP/2 over TLS (the reply tells which version was spoken).
  bool http2 = true;
  // Certificate authorities to trust, a PEM file; empty trusts the system's store.
  std::string ca_file;
};

struct HTTPGetReply {
  long status = 0;
  std::string body;
  bool truncated = false;
  // 1 for HTTP/1.x, 2 for HTTP/2.
  int http_version = 0;
};

class HTTPGetter {
 public:
  // Every connection is dialled through `dialer`, by host name, and handed to libcurl.
  HTTPGetter(std::shared_ptr<const hostnet::ContextDialer> dialer, HTTPGetOptions options);

  // GET `url` ("http://" or "https://") with the extra header lines ("Accept: ..."). A
  // transport failure is an error naming the URL; any status is a reply. Redirects are
  // not followed.
  base::Result<HTTPGetReply> Get(const base::Context& ctx, const std::string& url,
                                 const std::vector<std::string>& headers = {}) const;

  const HTTPGetOptions& options() const { return options_; }

 private:
  std::shared_ptr<const hostnet::ContextDialer> dialer_;
  HTTPGetOptions options_;
};

}  // namespace trelm::supervisor
