// The LAN API of router mode: HTTPS on port 8091 of every LAN address, for the phones paired
// with the router. Run keeps one TLS listener per LAN address (a scan every 30 s); ServeHTTP
// checks the peer, routes by exact path, and answers the router information itself. The
// management routes (management.cpp) and the routes another part of router mode adds (phone
// pairing, through AddRoute) are served only when the API has a trust store.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_server.h"
#include "base/ip_addr.h"
#include "base/json_value.h"
#include "guardian/lan/connection_gate.h"
#include "guardian/lan/listen_addrs.h"
#include "guardian/lan/nonce_book.h"
#include "guardian/lan/router_identity.h"
#include "guardian/lan/trust_store.h"
#include "guardian/servers/switch_flag.h"
#include "guardianapi/status.h"

namespace trelm::guardian::lan {

inline constexpr int kLanPort = 8091;
inline constexpr auto kScanInterval = std::chrono::seconds(30);

using LanHandler = std::function<base::http::Response(const base::Context&, const base::http::Request&)>;

// A route served beside the router's own: exact path, one method.
struct LanRoute {
  std::string path;
  std::string method;
  LanHandler handler;
};

// The configured servers' names in configuration order and the current one.
struct ServerNames {
  std::vector<std::string> names;
  std::string current;
};

// The reply of "/lan/v1/router".
struct LANRouterInfo {
  std::string RouterID;
  std::string Mode;
  std::string Protection;
  std::optional<bool> TunnelHealthy;
  std::string Version;
};
base::json::Value ToJson(const LANRouterInfo& info);

// What the API is built from. The parts after lan_cidrs exist only when the API was given a
// protection controller; without one it answers the router information alone.
struct LanAPIParts {
  RouterIdentity identity;
  // The program's version text.
  std::string version;
  std::function<guardianapi::Status()> status;
  // The Core's live facts; absent: never asked.
  std::function<base::Result<guardianapi::CoreRuntime>(const base::Context&)> core;
  std::vector<std::string> lan_cidrs;

  std::shared_ptr<LanTrustStore> trust;
  // Turns protection on (true) or off; bounded by its own deadline, not the request's end.
  std::function<base::Status(const base::Context&, bool up)> set_mode;
  std::function<base::Result<ServerNames>()> list_servers;
  // Makes the named server current; the reply is what the switch answers.
  std::function<base::http::Response(const base::Context&, const std::string& name, const std::string& actor)>
      switch_server;
  SwitchInFlight* switch_flag = nullptr;
  // Shows or clears a text on the router's screen (the router-mode hook).
  std::function<base::Status(const base::Context&, const std::vector<std::string>& args)> display;
  // For the next 120 s the next manager that pairs joins the existing ones (phone pairing);
  // absent until pairing is wired, when "add_manager" is an unknown action.
  std::function<void()> allow_next_manager_to_coexist;

  base::Clock* clock = &base::RealClock();
  // Where Run finds the interface addresses, the port it listens on and its pause between
  // scans: the system's, 8091 and 30 s unless a test says otherwise.
  std::function<std::vector<IfaceAddr>()> iface_addrs = SystemIfaceAddrs;
  int port = kLanPort;
  std::chrono::nanoseconds scan_interval = kScanInterval;
};

class LanAPI {
 public:
  explicit LanAPI(LanAPIParts parts);
  ~LanAPI();
  LanAPI(const LanAPI&) = delete;
  LanAPI& operator=(const LanAPI&) = delete;

  // Adds a route beside the router, nonce and management routes; call before Run. A path
  // already routed is not replaced.
  void AddRoute(LanRoute route);

  const std::string& RouterID() const { return parts_.identity.RouterID; }
  const LanAPIParts& parts() const { return parts_; }
  base::Clock& clock() const { return *parts_.clock; }

  // Scans at once, then every scan interval, until ctx ends; closes every listener then.
  void Run(const base::Context& ctx);
  // One scan: listeners opened on new LAN addresses and closed on those gone.
  void Scan(const base::Context& ctx);
  // The listeners' addresses ("192.168.8.1:8091"), in address order.
  std::vector<std::string> Listening() const;

  base::http::Response ServeHTTP(const base::Context& ctx, const base::http::Request& request);
  bool FromLAN(std::string_view remote_address) const;
  bool FromLAN(const base::IPAddr& host) const;
  // Who may connect to the listeners; exposed for tests.
  ConnectionGate& gate() { return gate_; }
  LANRouterInfo Info(const base::Context& ctx) const;

  // A nonce for the signer named (empty: for any signer).
  std::string IssueNonce(const std::string& key_id);
  // Spends the nonce; true when it was issued to this signer or to any, at most 30 s ago,
  // and not spent before.
  bool ConsumeNonce(const std::string& key_id, const std::string& nonce);
  // Files a nonce just spent under the key whose signature came with it; false when that
  // key has spent too many nonces of the last 30 s.
  bool ProveNonce(const std::string& key_id, const std::string& nonce);

 private:
  base::http::Response ServeRouter(const base::Context& ctx);
  base::http::Response ServeNonce(const base::http::Request& request);
  base::http::Response ServeManage(const base::Context& ctx, const base::http::Request& request);
  base::http::Response ServeManageStatus(const LanTrustEntry& signer);
  base::http::Response ManageAction(const base::Context& ctx, const std::string& action, const std::string& arg,
                                    const LanTrustEntry& signer);
  void CloseAll();

  const LanAPIParts parts_;
  std::vector<LanRoute> routes_;

  // Guards clients_ and nonces_; held only for in-memory work.
  mutable std::mutex mu_;
  std::vector<base::IPPrefix> clients_;
  NonceBook nonces_;
  // Asked by every listener at accept; reads clients_ under mu_.
  ConnectionGate gate_{[this](const base::IPAddr& host) { return FromLAN(host); }};

  // Run's own: the listener of each LAN address.
  mutable std::mutex servers_mu_;
  std::map<std::string, std::unique_ptr<base::http::Server>> servers_;
};

}  // namespace trelm::guardian::lan
