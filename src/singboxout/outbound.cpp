/*
 * Turns parsed share links into sing-box outbound objects, the JSON entries that say which server
 * to dial and with what credentials and TLS settings. The overloads in `detail` start from one
 * shared four-field base and add what their protocol needs, while the VLESS function builds its
 * whole object itself. Objects grow from the inside out: a nested one is completed first and then
 * moved into its parent, so nothing can be added to it after that move.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_value.h"
#include "base/strings.h"
#include "singboxout/config.h"
#include "tunnel/link.h"

namespace trelm::singboxout {
namespace json = base::json;

// The uTLS block is unconditional here, unlike for trojan, because sing-box's reality client
// requires uTLS. Flow and ShortID are passed on without a check for empty.
json::Object Outbound(const tunnel::Vless& vless) {
  json::Object utls = json::Map();
  utls.Add("enabled", true).Add("fingerprint", vless.Fingerprint);
  json::Object reality = json::Map();
  reality.Add("enabled", true).Add("public_key", vless.PublicKey).Add("short_id", vless.ShortID);
  json::Object tls = json::Map();
  tls.Add("enabled", true)
      .Add("server_name", vless.SNI)
      .Add("utls", std::move(utls))
      .Add("reality", std::move(reality));
  json::Object out = json::Map();
  out.Add("type", "vless")
      .Add("tag", "reality-out")
      .Add("server", vless.Host)
      .Add("server_port", vless.Port)
      .Add("uuid", vless.UUID)
      .Add("flow", vless.Flow)
      .Add("tls", std::move(tls));
  return out;
}

namespace detail {
namespace {

json::Object serverOutbound(std::string_view type, std::string_view tag, const std::string& host,
                            int port) {
  json::Object out = json::Map();
  out.Add("type", type).Add("tag", tag).Add("server", host).Add("server_port", port);
  return out;
}

json::Object tlsObject(const std::string& server_name) {
  json::Object tls = json::Map();
  tls.Add("enabled", true).Add("server_name", server_name);
  return tls;
}

// The vmess transport by `Net`; nothing for plain TCP.
std::optional<json::Object> vmessTransport(const tunnel::detail::vmessLink& link) {
  json::Object transport = json::Map();
  // With Path "/ws" and Host "cdn.example" this gives
  // {"type":"ws","path":"/ws","headers":{"Host":"cdn.example"}}. An empty Path or Host drops its
  // key.
  if (link.Net == "ws") {
    transport.Add("type", "ws");
    if (!link.Path.empty()) transport.Add("path", link.Path);
    if (!link.Host.empty()) {
      json::Object headers = json::Map();
      headers.Add("Host", link.Host);
      transport.Add("headers", std::move(headers));
    }
    return transport;
  }
  // gRPC has no URL path, so the link's Path serves as the service name, and it is written even
  // when empty.
  if (link.Net == "grpc") {
    transport.Add("type", "grpc").Add("service_name", link.Path);
    return transport;
  }
  // Both spellings map to sing-box's one "http" transport. Its host is a list, hence the
  // one-element array.
  if (link.Net == "h2" || link.Net == "http") {
    transport.Add("type", "http");
    if (!link.Path.empty()) transport.Add("path", link.Path);
    if (!link.Host.empty()) transport.Add("host", json::Array{link.Host});
    return transport;
  }
  return std::nullopt;
}

}  // namespace

json::Object outbound(const tunnel::detail::hysteria2Link& link) {
  json::Object out = serverOutbound("hysteria2", "hy2-out", link.Host, link.Port);
  out.Add("password", link.Password);
  json::Object tls = tlsObject(link.SNI);
  tls.Add("insecure", link.Insecure);
  out.Add("tls", std::move(tls));
  if (!link.Obfs.empty()) {
    json::Object obfs = json::Map();
    obfs.Add("type", link.Obfs).Add("password", link.ObfsPassword);
    out.Add("obfs", std::move(obfs));
  }
  return out;
}

json::Object outbound(const tunnel::detail::trojanLink& link) {
  json::Object out = serverOutbound("trojan", "trojan-out", link.Host, link.Port);
  out.Add("password", link.Password);
  json::Object tls = tlsObject(link.SNI);
  tls.Add("insecure", link.Insecure);
  // A link without a fingerprint gets no uTLS block at all. This has to come before `tls` is moved
  // into `out`.
  if (!link.Fingerprint.empty()) {
    json::Object utls = json::Map();
    utls.Add("enabled", true).Add("fingerprint", link.Fingerprint);
    tls.Add("utls", std::move(utls));
  }
  out.Add("tls", std::move(tls));
  return out;
}

json::Object outbound(const tunnel::detail::ssLink& link) {
  json::Object out = serverOutbound("shadowsocks", "ss-out", link.Host, link.Port);
  out.Add("method", link.Method).Add("password", link.Password);
  return out;
}

json::Object outbound(const tunnel::detail::vmessLink& link) {
  // The address to dial is link.Add; link.Host goes into the transport as the host name presented
  // there.
  json::Object out = serverOutbound("vmess", "vmess-out", link.Add, link.Port);
  out.Add("uuid", link.ID).Add("security", link.Security).Add("alter_id", link.AlterID);
  if (auto transport = vmessTransport(link)) out.Add("transport", std::move(*transport));
  if (link.TLS) {
    json::Object tls = tlsObject(link.SNI);
    if (!link.ALPN.empty()) {
      json::Array alpn;
      // The link holds ALPN as one comma-separated string, so "h2,http/1.1" becomes
      // ["h2","http/1.1"].
      for (std::string_view protocol : base::Split(link.ALPN, ",")) alpn.emplace_back(protocol);
      tls.Add("alpn", std::move(alpn));
    }
    out.Add("tls", std::move(tls));
  }
  return out;
}

}  // namespace detail
}  // namespace trelm::singboxout
