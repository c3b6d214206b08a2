// Share links: one parser per scheme turning a link into a typed record, and the
// server host and port of a link of any kind. Pure functions of the link text; the
// error messages are shown to users as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::tunnel {

// A VLESS link with REALITY security.
struct Vless {
  std::string UUID;
  std::string Host;  // no port, no brackets
  int Port = 0;
  std::string PublicKey;    // "pbk"
  std::string ShortID;      // "sid"
  std::string SNI;          // "sni"
  std::string Flow;         // "flow", default "xtls-rprx-vision"
  std::string Fingerprint;  // "fp", default "chrome"

  bool operator==(const Vless&) const = default;
};

base::Result<Vless> ParseVless(std::string_view text);

// "reality:<public key>:<short ID, lower case>:<user ID, lower case>" of a trimmed
// VLESS+REALITY link; the empty text for anything else.
std::string ServerIdentity(std::string_view link);

// The server host (no port, no brackets) of a link of any kind, brook included.
base::Result<std::string> ServerHost(std::string_view link);

// The server port (1..65535) of a link of any kind, brook included.
base::Result<int> ServerPort(std::string_view link);

namespace detail {

struct vlessLink {
  Vless vless;

  bool operator==(const vlessLink&) const = default;
};

struct hysteria2Link {
  std::string Password;
  std::string Host;
  int Port = 0;
  std::string SNI;  // default Host
  bool Insecure = false;
  std::string Obfs;  // obfuscation type; may be empty
  std::string ObfsPassword;

  bool operator==(const hysteria2Link&) const = default;
};

struct trojanLink {
  std::string Password;
  std::string Host;
  int Port = 0;
  std::string SNI;  // default Host
  bool Insecure = false;
  std::string Fingerprint;  // empty: no uTLS

  bool operator==(const trojanLink&) const = default;
};

struct ssLink {
  std::string Method;
  std::string Password;
  std::string Host;
  int Port = 0;

  bool operator==(const ssLink&) const = default;
};

struct vmessLink {
  std::string Name;  // "ps"
  std::string Add;   // server address
  int Port = 0;
  std::string ID;
  std::int64_t AlterID = 0;
  std::string Security;  // default "auto"
  std::string Net;       // "tcp", "ws", "grpc", "h2" or "http"; default "tcp"
  std::string Host;      // HTTP host
  std::string Path;      // path or gRPC service name
  bool TLS = false;
  std::string SNI;   // default Host, then Add
  std::string ALPN;  // comma-separated; may be empty

  bool operator==(const vmessLink&) const = default;
};

// On error no record is returned.
base::Result<vlessLink> parseVlessLink(std::string_view text);
base::Result<hysteria2Link> parseHysteria2Link(std::string_view text);
base::Result<trojanLink> parseTrojanLink(std::string_view text);
base::Result<ssLink> parseSSLink(std::string_view text);
base::Result<vmessLink> parseVmessLink(std::string_view text);

// The text base64-decoded by the first of: URL-safe unpadded, standard unpadded,
// URL-safe padded, standard padded; the text unchanged when none succeeds.
std::string b64TryDecode(std::string_view text);

// Host and port of a brook endpoint ("host:port", a bare host, or a URL with a host).
base::Result<std::string> hostFromEndpoint(std::string_view endpoint);
base::Result<int> portFromEndpoint(std::string_view endpoint);
base::Result<int> portFromString(std::string_view text);
base::Result<int> validPort(long long port);

}  // namespace detail
}  // namespace trelm::tunnel
