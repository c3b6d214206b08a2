/*
 * Turns a request into a server record and, for the two sing-box protocols, the core's config
 * document. generateServerConfig settles the protocol and trims the host, then hands over to one
 * function per protocol. Those for reality and hysteria2 take the record, the link and the
 * document from one set of generated params, so the three describe the same server. Nothing is
 * written to disk here.
 */
#include "serverhost/server_generate.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "serverhost/links.h"
#include "srvgen/generate.h"

namespace trelm::serverhost {
namespace {

// A port beyond int's range is still a port above 65535 to the generators.
int clampedPort(std::int64_t port) {
  // Clamping before the cast keeps a huge value out of range: 4294967739 would otherwise narrow to
  // 443 and pass as a real port. Negative values become 0.
  if (port > 65536) return 65536;
  if (port < 0) return 0;
  return static_cast<int>(port);
}

base::Result<generatedServer> reality(const generateRequest& request, const std::string& host) {
  if (host.empty()) {
    return base::Fail(base::Error("reality needs --host <public_IP_or_domain> (the link is generated from it)"));
  }
  auto params = srvgen::GenerateReality(host, request.sni, clampedPort(request.port));
  if (!params) return base::Fail(params.error());
  generatedServer out{.record = {.Type = "reality", .SNI = params->SNI, .Port = params->Port,
                                 .Link = params->ClientLink()}};
  if (!request.udp_lane) {
    auto doc = params->ServerConfig();
    if (!doc) return base::Fail(doc.error());
    out.core_doc = std::move(*doc);
    return out;
  }
  // Both lanes get the same host and port number. They can share it because reality listens on TCP
  // and hysteria2 on UDP.
  auto lane = srvgen::GenerateHysteria2(host, request.sni, clampedPort(request.port));
  if (!lane) return base::Fail(lane.error());
  auto doc = srvgen::CombinedServerConfig(*params, *lane);
  if (!doc) return base::Fail(doc.error());
  out.core_doc = std::move(*doc);
  // Filled in only once the combined document exists, so a record with a UDP link goes with a core
  // that serves it.
  out.record.UDPLink = lane->ClientLink();
  return out;
}

base::Result<generatedServer> hysteria2(const generateRequest& request, const std::string& host) {
  if (host.empty()) {
    return base::Fail(
        base::Error("hysteria2 needs --host <public_IP_or_domain> (the link is generated from it)"));
  }
  auto params = srvgen::GenerateHysteria2(host, request.sni, clampedPort(request.port));
  if (!params) return base::Fail(params.error());
  auto doc = params->ServerConfig();
  if (!doc) return base::Fail(doc.error());
  return generatedServer{.record = {.Type = "hysteria2", .SNI = params->SNI, .Port = params->Port,
                                    .Link = params->ClientLink()},
                         .core_doc = std::move(*doc)};
}

base::Result<generatedServer> brook(const generateRequest& request) {
  std::string password = request.password;
  // A password is made only when the request has none. The listen address is copied unchecked;
  // writeServerConfig refuses the record if it is empty.
  if (password.empty()) {
    auto made = randomPassword();
    if (!made) return base::Fail(made.error());
    password = std::move(*made);
  }
  return generatedServer{.record = {.Type = "brook", .Listen = request.listen, .Password = password}};
}

}  // namespace

base::Result<generatedServer> generateServerConfig(const generateRequest& request) {
  auto protocol = normalizeServerProtocol(request.protocol);
  if (!protocol) return base::Fail(protocol.error());
  // Trimmed first, so a host of only spaces meets the missing-host error. Brook does not use the
  // host.
  const std::string host(base::TrimSpace(request.host));
  if (*protocol == "reality") return reality(request, host);
  if (*protocol == "hysteria2") return hysteria2(request, host);
  return brook(request);
}

}  // namespace trelm::serverhost
