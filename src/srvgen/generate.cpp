#include "srvgen/generate.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "srvgen/self_signed_cert.h"
#include "srvgen/server_doc.h"
#include "srvgen/uuid.h"

namespace trelm::srvgen {
namespace {

using nlohmann::json;

constexpr int kDefaultPort = 443;
constexpr int kMaxPort = 65535;
constexpr int kHandshakePort = 443;

struct checkedTarget {
  std::string sni;
  int port = 0;
};

base::Result<checkedTarget> checkTarget(std::string_view host, std::string_view sni, int port) {
  if (host.empty()) return base::Fail(base::Error("host 不能为空"));
  if (port > kMaxPort) return base::Fail(base::Errorf("端口非法: {}", port));
  return checkedTarget{.sni = sni.empty() ? std::string(kDefaultHandshakeSite) : std::string(sni),
                       .port = port <= 0 ? kDefaultPort : port};
}

std::string randB64(std::size_t n) { return base::kBase64RawURL.Encode(base::RandomBytes(n)); }

json realityInbound(const RealityParams& p) {
  return json{
      {"listen", "::"},
      {"listen_port", p.Port},
      {"tag", "reality-in"},
      {"tls",
       {{"enabled", true},
        {"reality",
         {{"enabled", true},
          {"handshake", {{"server", p.SNI}, {"server_port", kHandshakePort}}},
          {"private_key", p.PrivateKey},
          {"short_id", json::array({p.ShortID})}}},
        {"server_name", p.SNI}}},
      {"type", "vless"},
      {"users", json::array({json{{"flow", "xtls-rprx-vision"}, {"uuid", p.UUID}}})},
  };
}

json hysteriaInbound(const HysteriaParams& p) {
  return json{
      {"listen", "::"},
      {"listen_port", p.Port},
      {"obfs", {{"password", p.ObfsPassword}, {"type", "salamander"}}},
      {"tag", "hy2-in"},
      {"tls",
       {{"certificate", p.CertPEM}, {"enabled", true}, {"key", p.KeyPEM}, {"server_name", p.SNI}}},
      {"type", "hysteria2"},
      {"users", json::array({json{{"password", p.Password}}})},
  };
}

// nlohmann keeps object keys sorted, which is the order the document is written in.
base::Result<std::string> marshalServer(json inbounds) {
  const json doc{
      {"inbounds", std::move(inbounds)},
      {"log", {{"level", "warn"}, {"timestamp", false}}},
      {"outbounds", json::array({json{{"tag", "direct"}, {"type", "direct"}}})},
      {"route", json::parse(HardenedRouteJSON())},
  };
  return base::json::Encode(base::json::FromNlohmann(doc), {.indent = "  "});
}

std::string query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  base::Values values;
  for (const auto& [key, value] : pairs) values.Set(key, value);
  return values.Encode();
}

}  // namespace

base::Result<std::string> RealityParams::ServerConfig() const {
  return marshalServer(json::array({realityInbound(*this)}));
}

base::Result<std::string> HysteriaParams::ServerConfig() const {
  return marshalServer(json::array({hysteriaInbound(*this)}));
}

base::Result<std::string> CombinedServerConfig(const RealityParams& reality,
                                               const HysteriaParams& hysteria) {
  return marshalServer(json::array({realityInbound(reality), hysteriaInbound(hysteria)}));
}

std::string RealityParams::ClientLink() const {
  return fmt::format("vless://{}@{}:{}?{}", UUID, Host, Port,
                     query({{"flow", "xtls-rprx-vision"},
                            {"fp", "chrome"},
                            {"pbk", PublicKey},
                            {"security", "reality"},
                            {"sid", ShortID},
                            {"sni", SNI}}));
}

std::string HysteriaParams::ClientLink() const {
  return fmt::format(
      "hysteria2://{}@{}:{}?{}", Password, Host, Port,
      query({{"insecure", "1"}, {"obfs", "salamander"}, {"obfs-password", ObfsPassword}, {"sni", SNI}}));
}

base::Result<RealityParams> GenerateReality(std::string_view host, std::string_view sni, int port) {
  auto target = checkTarget(host, sni, port);
  if (!target) return base::Fail(target.error());
  std::string uuid = uuidV4();
  auto keys = realityKeypair();
  if (!keys) return base::Fail(keys.error());
  return RealityParams{.Host = std::string(host),
                       .Port = target->port,
                       .SNI = target->sni,
                       .UUID = std::move(uuid),
                       .ShortID = base::HexEncode(base::RandomBytes(4)),
                       .PrivateKey = keys->private_key,
                       .PublicKey = keys->public_key};
}

base::Result<HysteriaParams> GenerateHysteria2(std::string_view host, std::string_view sni,
                                               int port) {
  auto target = checkTarget(host, sni, port);
  if (!target) return base::Fail(target.error());
  std::string password = randB64(16);
  std::string obfs = randB64(16);
  auto cert = selfSignedCert(target->sni, std::chrono::system_clock::now());
  if (!cert) return base::Fail(cert.error());
  return HysteriaParams{.Host = std::string(host),
                        .Port = target->port,
                        .SNI = target->sni,
                        .Password = std::move(password),
                        .ObfsPassword = std::move(obfs),
                        .CertPEM = cert->cert,
                        .KeyPEM = cert->key};
}

std::string NewUUID() { return uuidV4(); }

}  // namespace trelm::srvgen
