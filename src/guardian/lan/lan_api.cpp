/*
 * Serves a small HTTP API over TLS on the machine's LAN addresses. Run calls Scan at an interval;
 * Scan works out the addresses and client ranges, opens listeners for new addresses and closes
 * those no longer wanted. A request passes the address, path, trust and method checks in ServeHTTP
 * before its handler runs. The client ranges are guarded by one mutex and the servers by another,
 * so request checks do not wait for changes to the listeners.
 */
#include "guardian/lan/lan_api.h"

#include <algorithm>

#include "base/host_port.h"
#include "base/json_writer.h"
#include "base/log.h"

namespace trelm::guardian::lan {
namespace http = base::http;
namespace json = base::json;

namespace {

// Bounds the wait for the Core, so a slow Core delays the router's reply by about a second and not
// for the whole write timeout.
constexpr auto kCoreAskLimit = std::chrono::seconds(1);
constexpr std::string_view kRouterPath = "/lan/v1/router";

http::ServerOptions LanServerOptions() {
  return http::ServerOptions{
      .read_header_timeout = std::chrono::seconds(5),
      .read_timeout = std::chrono::seconds(10),
      .write_timeout = std::chrono::seconds(90),
      .idle_timeout = std::chrono::seconds(60),
      .max_header_bytes = 8192,
      // The handlers read what they need of a body (4096 bytes of a management request).
      .max_body_bytes = 64 << 10,
  };
}

http::Response PlainError(int status, std::string_view text) {
  http::Response reply = http::TextResponse(status, std::string(text) + "\n");
  reply.headers.Set("X-Content-Type-Options", "nosniff");
  return reply;
}

}  // namespace

json::Value ToJson(const LANRouterInfo& info) {
  json::Object o;
  o.Add("schema_version", 1);
  o.Add("trelm", true);
  o.Add("router_id", info.RouterID);
  o.Add("mode", info.Mode);
  o.Add("protection", info.Protection);
  // The field is left out when the health is unknown, so a reader can tell that from an unhealthy
  // tunnel.
  if (info.TunnelHealthy) o.Add("tunnel_healthy", *info.TunnelHealthy);
  o.Add("version", info.Version);
  return o;
}

// The handlers capture this object's address, so it must stay in place as long as the routes are
// in use.
LanAPI::LanAPI(LanAPIParts parts) : parts_(std::move(parts)) {
  routes_ = {
      {.path = std::string(kRouterPath), .method = "GET",
       .handler = [this](const base::Context& ctx, const http::Request&) { return ServeRouter(ctx); }},
      {.path = "/lan/v1/nonce", .method = "GET",
       .handler = [this](const base::Context&, const http::Request& r) { return ServeNonce(r); }},
      {.path = "/lan/v1/manage", .method = "POST",
       .handler = [this](const base::Context& ctx, const http::Request& r) { return ServeManage(ctx, r); }},
  };
}

// The servers' handlers point back to this object, so they are closed before its members are
// destroyed.
LanAPI::~LanAPI() { CloseAll(); }

// The first route for a path wins, so a built-in route cannot be replaced. The method is not
// compared: a second method on the same path is dropped too. ServeHTTP reads the routes without a
// lock, so add them before serving starts.
void LanAPI::AddRoute(LanRoute route) {
  if (std::ranges::any_of(routes_, [&](const LanRoute& r) { return r.path == route.path; })) return;
  routes_.push_back(std::move(route));
}

bool LanAPI::FromLAN(std::string_view remote_address) const {
  const std::optional<base::IPAddr> host = PeerHost(remote_address);
  return host && FromLAN(*host);
}

// While the ranges are empty, as before the first scan, no host counts as being in the LAN. This
// takes the mutex, so a caller must not already hold it.
bool LanAPI::FromLAN(const base::IPAddr& host) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(clients_, [&](const base::IPPrefix& p) { return p.Contains(host); });
}

// Starts from a direct connection and adds to it as more is known. If the tunnel is not wanted,
// the Core is not asked; if the Core is absent, fails or is unreachable, the mode is still
// "tunnel" but the health stays unset.
LANRouterInfo LanAPI::Info(const base::Context& ctx) const {
  const guardianapi::Status status = parts_.status ? parts_.status() : guardianapi::Status{};
  LANRouterInfo info{.RouterID = RouterID(), .Mode = "direct", .Protection = status.ProtectionState,
                     .Version = parts_.version};
  if (status.Desired != "on") return info;
  info.Mode = "tunnel";
  if (!parts_.core) return info;
  auto [asking, cancel] = base::WithTimeout(ctx, kCoreAskLimit);
  auto core = parts_.core(asking);
  cancel();
  // The server the Core runs on is told only to a signed, trusted manager ("status").
  if (core && core->Reachable) info.TunnelHealthy = core->TunnelHealthy;
  return info;
}

http::Response LanAPI::ServeRouter(const base::Context& ctx) {
  auto body = json::Encode(ToJson(Info(ctx)));
  if (!body) return PlainError(500, "internal error");
  http::Response reply;
  reply.status = 200;
  reply.headers.Set("Content-Type", "application/json");
  reply.headers.Set("Cache-Control", "no-store");
  reply.body = std::move(*body);
  return reply;
}

// The address is checked again for each request, because a scan may change the ranges while a
// connection stays open. The method comes last: with trust present, a GET of /lan/v1/manage gets
// 405 with "Allow: POST"; without it the same request gets 404, as if the path did not exist.
http::Response LanAPI::ServeHTTP(const base::Context& ctx, const http::Request& request) {
  if (!FromLAN(request.remote_address)) return PlainError(403, "forbidden");
  const auto route = std::ranges::find_if(routes_, [&](const LanRoute& r) { return r.path == request.path; });
  if (route == routes_.end()) return http::NotFoundResponse();
  // Everything but the router's own information needs the keys of paired phones.
  if (route->path != kRouterPath && !parts_.trust) return http::NotFoundResponse();
  if (request.method != route->method) {
    http::Response reply = PlainError(405, "method not allowed");
    reply.headers.Set("Allow", route->method);
    return reply;
  }
  return route->handler(ctx, request);
}

// Brings the listeners in line with the current addresses. If the addresses go from A and B to B
// and C, B's server is left running, C gets a new one and A's is closed.
void LanAPI::Scan(const base::Context& ctx) {
  const ListenPlan plan = LanListenAddrs(parts_.iface_addrs(), parts_.lan_cidrs);
  {
    // The ranges are replaced before new listeners open, so the first requests there are judged by
    // the new ranges.
    std::lock_guard lock(mu_);
    clients_ = plan.clients;
  }
  const http::TlsIdentity tls{.certificate_chain_der = {parts_.identity.CertificateDER},
                              .private_key_der = parts_.identity.PrivateKeyDER};
  std::vector<std::string> wanted;
  for (const base::IPAddr& addr : plan.listen) {
    const std::string host = addr.String();
    wanted.push_back(host);
    {
      std::lock_guard lock(servers_mu_);
      // A running server is kept, so a scan does not break its connections.
      if (servers_.contains(host)) continue;
    }
    http::ServerOptions options = LanServerOptions();
    // All listeners use the same gate, so a host's cap spans every address and is not multiplied
    // by them.
    options.gate = [this](const std::string& remote) { return gate_.Admit(remote); };
    auto server = http::Server::ListenTls(base::JoinHostPort(host, std::to_string(parts_.port)), tls, options);
    if (!server) {
      base::Log("guardian_lan_api_listen_failed addr={} err={}", host, server.error().message());
      // The address is not stored, so the next scan tries it again; one failure does not stop the
      // others.
      continue;
    }
    (*server)->Serve(ctx, [this](const base::Context& c, const http::Request& r) { return ServeHTTP(c, r); });
    base::Log("guardian_lan_api_listening addr={} router_id={}", (*server)->Address(), RouterID());
    std::lock_guard lock(servers_mu_);
    servers_.emplace(host, std::move(*server));
  }
  // Servers are moved here under the lock and destroyed after it is released.
  std::vector<std::unique_ptr<http::Server>> gone;
  {
    std::lock_guard lock(servers_mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      if (std::ranges::find(wanted, it->first) != wanted.end()) {
        ++it;
        continue;
      }
      base::Log("guardian_lan_api_stopped addr={} (no longer a LAN address)", it->first);
      gone.push_back(std::move(it->second));
      it = servers_.erase(it);
    }
  }
  // Closed outside the lock: a server's end waits for its handlers.
  gone.clear();
}

std::vector<std::string> LanAPI::Listening() const {
  std::lock_guard lock(servers_mu_);
  std::vector<std::string> addresses;
  for (const auto& [host, server] : servers_) addresses.push_back(server->Address());
  return addresses;
}

// Swapping empties the shared map under the lock, and the servers are destroyed when the local map
// goes out of scope, after the lock is released. A second call finds an empty map, so both Run and
// the destructor can call this.
void LanAPI::CloseAll() {
  std::map<std::string, std::unique_ptr<http::Server>> closing;
  {
    std::lock_guard lock(servers_mu_);
    closing.swap(servers_);
  }
}

// Scans at once and then after each interval, so a changed address is picked up by the next scan.
// When the context ends, the wait stops the loop and the listeners are closed before this returns.
void LanAPI::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    Scan(ctx);
    if (!ctx.Wait(parts_.scan_interval)) break;
  }
  CloseAll();
}

}  // namespace trelm::guardian::lan
