// Fresh credentials of a new proxy server, its core configuration document and the client
// share links that point at it: a VLESS inbound with REALITY over TCP, a Hysteria2 inbound
// over UDP, or both served by one core.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::srvgen {

// The site a server borrows for its handshake when none is given: TLS 1.3 with X25519 and a
// small certificate chain.
inline constexpr std::string_view kDefaultHandshakeSite = "www.microsoft.com";

struct RealityParams {
  std::string Host;
  int Port = 0;
  std::string SNI;
  std::string UUID;
  std::string ShortID;
  std::string PrivateKey;
  std::string PublicKey;

  base::Result<std::string> ServerConfig() const;
  std::string ClientLink() const;
};

struct HysteriaParams {
  std::string Host;
  int Port = 0;
  std::string SNI;
  std::string Password;
  std::string ObfsPassword;
  std::string CertPEM;
  std::string KeyPEM;

  base::Result<std::string> ServerConfig() const;
  std::string ClientLink() const;
};

// "host 不能为空" for an empty host; an empty SNI takes the default site, a port of 0 or less
// takes 443, and a port above 65535 fails with "端口非法: N".
base::Result<RealityParams> GenerateReality(std::string_view host, std::string_view sni, int port);
base::Result<HysteriaParams> GenerateHysteria2(std::string_view host, std::string_view sni,
                                               int port);

// The document with the reality inbound first and the Hysteria2 inbound second.
base::Result<std::string> CombinedServerConfig(const RealityParams& reality,
                                               const HysteriaParams& hysteria);

std::string NewUUID();

}  // namespace trelm::srvgen
