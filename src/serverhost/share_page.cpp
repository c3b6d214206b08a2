/*
 * Answers the share page's HTTP requests: handleSharePage matches the path, then for the API paths
 * the method and the Host or Origin, and hands the rest to one route function. The routes read the
 * main config and the share files afresh, so no state is kept between requests. The main server's
 * type decides what creation does: reality needs no host, hysteria2 is refused, and anything else,
 * an unreadable config included, takes the brook path with a host. Results leave as JSON, failures
 * as a line of plain text.
 */
#include "serverhost/share_page.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "serverhost/form_fields.h"
#include "serverhost/links.h"
#include "trelmlink/code.h"

namespace trelm::serverhost {
namespace {

namespace http = base::http;
using nlohmann::json;

const std::string kTunnelOnly = "open this page through a local SSH tunnel to show a link";

http::Response text(int status, std::string_view message) {
  return http::TextResponse(status, std::string(message) + "\n");
}

// Keys in byte order, HTML-sensitive characters escaped, a line break after.
http::Response jsonAnswer(const json& value) {
  auto encoded = base::json::Encode(base::json::FromNlohmann(value), {.sort_keys = true});
  if (!encoded) return text(500, encoded.error().message());
  http::Response response = http::JsonResponse(200, *encoded);
  response.headers.Set("Content-Type", "application/json; charset=utf-8");
  return response;
}

bool fromThisPage(const http::Request& request) {
  return isLoopbackListen(request.host) && request.headers.Get("Origin") == "http://" + request.host;
}

// A host typed into the form wins over the configured one, and a field of blanks counts as absent.
// The result may still be empty, which the callers have to handle.
std::string fieldOrFlagHost(const sharePage& page, const http::Request& request) {
  const std::string field(base::TrimSpace(formValue(request, "host")));
  return field.empty() ? std::string(base::TrimSpace(page.host)) : field;
}

http::Response pageRoute(const sharePage& page) {
  pageData data{.Host = page.host, .NeedsHost = true, .CanCreate = true};
  if (auto main = readServerConfig(page.config_path); main && main->Type == "reality") {
    data.NeedsHost = false;
  } else if (main && main->Type == "hysteria2") {
    data.NeedsHost = false;
    data.CanCreate = false;
  }
  // Shares without a stored link need an address before their link can be built. One such share is
  // enough to ask for it; if the shares cannot be read, the field is left out and the page still
  // appears.
  if (!data.NeedsHost && base::TrimSpace(page.host).empty()) {
    if (auto shares = readShares(page.shares_dir)) {
      for (const auto& share : *shares) data.NeedsReplayHost |= share.Config.Link.empty();
    }
  }
  http::Response response{.status = 200, .body = sharePageHTML(data)};
  response.headers.Set("Content-Type", "text/html; charset=utf-8");
  return response;
}

http::Response listRoute(const sharePage& page) {
  auto shares = readShares(page.shares_dir);
  if (!shares) return text(500, shares.error().message());
  json rows = json::array();
  for (const auto& share : *shares) {
    // A share file without a type is a brook share, which has a unit of its own to query. Other
    // types are reported active without a query.
    const bool brook = share.Config.Type.empty() || share.Config.Type == "brook";
    rows.push_back({{"listen", share.Config.Listen},
                    {"name", share.Name},
                    {"status", brook ? page.state(shareServiceName(share.Name)) : "active"}});
  }
  return jsonAnswer(rows);
}

http::Response createRoute(const sharePage& page, const http::Request& request) {
  auto name = cleanShareName(formValue(request, "name"));
  if (!name) return text(400, name.error().message());
  auto main = readServerConfig(page.config_path);
  if (main && main->Type == "reality") {
    auto share = realityShare(*name, page.shares_dir, *main, page.deps);
    if (!share) return text(500, share.error().message());
    return jsonAnswer({{"link", trelmlink::Encode(share->Link)}, {"name", *name}, {"type", "reality"}});
  }
  if (main && main->Type == "hysteria2") {
    return text(400, "a hysteria2 main server does not support multi-user shares yet");
  }
  const std::string host = fieldOrFlagHost(page, request);
  if (host.empty()) return text(400, "host is required");
  auto created = createShare(*name, host, page.shares_dir, "", "", page.deps);
  if (!created) return text(500, created.error().message());
  return jsonAnswer({{"link", created->link}, {"listen", created->listen}, {"name", *name}});
}

http::Response showRoute(const sharePage& page, const http::Request& request) {
  auto name = cleanShareName(formValue(request, "name"));
  if (!name) return text(400, name.error().message());
  auto share = readShare(page.shares_dir, *name);
  if (!share) {
    // A share that is already gone gets 404; other read errors get a fixed text, so their details
    // stay out of the answer.
    if (base::IsErrno(share.error(), ENOENT)) return text(404, "this link no longer exists");
    return text(500, "could not read this link");
  }
  if (!share->Config.Link.empty()) {
    return jsonAnswer({{"link", trelmlink::Encode(mustDecodeTrelmLink(share->Config.Link))}, {"name", *name}});
  }
  auto link = trelmServerLink(fieldOrFlagHost(page, request), share->Config);
  if (!link) return text(400, "Enter the server address to show this link.");
  return jsonAnswer({{"link", *link}, {"name", *name}});
}

http::Response revokeRoute(const sharePage& page, const http::Request& request) {
  auto name = cleanShareName(formValue(request, "name"));
  if (!name) return text(400, name.error().message());
  // A name without a record also succeeds, so revoking twice gives the same answer.
  if (auto revoked = revokeShare(*name, page.shares_dir, page.deps); !revoked) {
    return text(500, revoked.error().message());
  }
  return jsonAnswer({{"ok", "true"}});
}

}  // namespace

bool isLoopbackListen(std::string_view listen) {
  auto split = base::SplitHostPort(listen);
  if (!split || split->port.empty()) return false;
  if (split->host == "localhost") return true;
  auto address = base::ParseAddr(split->host);
  return address && address->IsLoopback();
}

http::Response handleSharePage(const sharePage& page, const http::Request& request) {
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (request.path == "/") {
    if (!isLoopbackListen(request.host)) return text(403, kTunnelOnly);
    return pageRoute(page);
  }
  if (request.path == "/api/shares") {
    if (!get) return text(405, "method not allowed");
    // Browsers send no Origin with a same-origin GET, so the Host is what can be checked here.
    if (!isLoopbackListen(request.host)) return text(403, kTunnelOnly);
    return listRoute(page);
  }
  if (request.path == "/api/link") {
    // The lambda gathers the three exits so that refusals carry the no-store header as well as the
    // link itself.
    http::Response response = [&] {
      if (!post) return text(405, "method not allowed");
      if (!fromThisPage(request)) return text(403, kTunnelOnly);
      return showRoute(page, request);
    }();
    response.headers.Set("Cache-Control", "no-store");
    return response;
  }
  if (request.path == "/api/share" || request.path == "/api/revoke") {
    if (!post) return text(405, "method not allowed");
    if (!fromThisPage(request)) return text(403, kTunnelOnly);
    return request.path == "/api/share" ? createRoute(page, request) : revokeRoute(page, request);
  }
  return http::NotFoundResponse();
}

}  // namespace trelm::serverhost
