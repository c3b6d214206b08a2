/*
 * Builds a whole reply or request as one string, so the caller can send it with a single buffer.
 * The message's own fields are copied in order, except those that this code writes itself from the
 * framing, the host and the body's size.
 */
#include "base/http_wire.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

namespace trelm::base::http {
namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Copying these fields as well could give the peer two lengths that disagree. The match ignores
// case, as HTTP field names do.
bool IsFraming(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding");
}

bool Bodiless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace

std::string ReplyBytes(const Response& response, const ReplyFraming& framing) {
  namespace bhttp = boost::beast::http;
  const auto status = static_cast<unsigned>(response.status);
  // Version 11 prints as 1.1 and 10 as 1.0. A status unknown to Beast gets its placeholder text as
  // the reason.
  std::string out = fmt::format("HTTP/{}.{} {} {}\r\n", framing.version / 10, framing.version % 10, status,
                                std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(status))));
  for (const auto& [name, value] : response.headers.fields()) {
    if (IsFraming(name) || EqualFold(name, "Connection")) continue;
    AppendField(out, name, value);
  }
  // Only a departure from the version's default is stated: HTTP/1.1 stays open unless told
  // otherwise, HTTP/1.0 closes.
  if (framing.version >= 11 && !framing.keep_alive) AppendField(out, "Connection", "close");
  if (framing.version < 11 && framing.keep_alive) AppendField(out, "Connection", "keep-alive");
  const bool bodiless = Bodiless(response.status);
  if (framing.head || !bodiless) AppendField(out, "Content-Length", std::to_string(response.body.size()));
  out.append("\r\n");
  if (!framing.head && !bodiless) out.append(response.body);
  return out;
}

std::string RequestBytes(const Request& request, const std::string& host) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.Target());
  // Written first, and the request's own Host is skipped below, so exactly one is sent.
  AppendField(out, "Host", host);
  for (const auto& [name, value] : request.headers.fields()) {
    if (IsFraming(name) || EqualFold(name, "Host")) continue;
    AppendField(out, name, value);
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "OPTIONS") {
    AppendField(out, "Content-Length", std::to_string(request.body.size()));
  }
  out.append("\r\n");
  out.append(request.body);
  return out;
}

}  // namespace trelm::base::http
