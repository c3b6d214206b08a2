// One GET over a connection a dial function made (the reach probes' and the network probe's):
// TLS with the system's trust store for "https", the status and at most the first bytes of
// the body.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "hostnet/dialer.h"

namespace trelm::leakserve::detail {

struct HttpAnswer {
  int status = 0;
  std::string status_text;  // the status line after the protocol: "429 Too Many Requests"
  std::string body;  // at most the limit asked for, chunked transfer decoded
};

base::Result<HttpAnswer> HttpGet(const base::Context& ctx, hostnet::Conn& conn, const base::URL& url,
                                 std::size_t max_body);

// A TLS handshake over conn with the system's trust store, checking the certificate names
// `host`; bounded by ctx like HttpGet. The session is dropped once it succeeded.
base::Status TlsHandshake(const base::Context& ctx, hostnet::Conn& conn, const std::string& host);

// An A query for `name` and the IPv4 addresses of its answer (private to the bypass path).
std::string AQuery(std::string_view name, std::uint16_t id);
base::Result<std::vector<std::string>> AAnswers(std::string_view reply, std::uint16_t id);

}  // namespace trelm::leakserve::detail
