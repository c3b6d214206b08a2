// The small texts every server-host command builds from a record: listen ports, firewall
// hints and rules, passwords, the user UUID of a VLESS link, brook client links and the
// client setup lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "serverhost/server_config.h"

namespace trelm::serverhost {

// The port of "host:port" (any non-empty text), of ":port", or "".
std::string listenPort(std::string_view listen);

// The shown port of a reality or hysteria2 record: Port, or 443 when 0 or less.
std::int64_t shownPort(const serverConfig& cfg);

std::string serverFirewallHint(std::string_view listen);
std::string serverFirewallHintFor(const serverConfig& cfg);

// The ufw rules ("8443/tcp", "8443/udp") that open the record's ports.
std::vector<std::string> serverUFWRules(const serverConfig& cfg);

// 32 characters of URL-safe base64 from 24 random bytes.
base::Result<std::string> randomPassword();

std::string uuidFromVlessLink(std::string_view link);
std::string swapVlessUUID(std::string_view link, std::string_view uuid);
// The password of a hysteria2:// or hy2:// link as written before its "@" (a trelm:// text is
// opened first), or "" when the text is no such link.
std::string passwordFromHysteria2Link(std::string_view link);
// The bare hysteria2 link with its password replaced, or "" when the text is no such link.
std::string swapHysteria2Password(std::string_view link, std::string_view password);

// The host of a link's authority, without port and brackets; "" when it does not parse.
std::string linkURLHost(std::string_view link);

// The trelm:// client link of a brook record at host.
base::Result<std::string> trelmServerLink(std::string_view host, const serverConfig& cfg);

struct clientLinks {
  std::string main;
  std::string udp;
};
// The trelm:// forms of the record's link and UDP link (empty where the record has none).
clientLinks encodedClientLinks(const serverConfig& cfg);

std::string setupCommandLine(std::string_view main, std::string_view udp);
std::string setupCommand(std::string_view main, std::string_view udp);

// The client side of a reality or hysteria2 record, as the install output ends.
std::string clientSetupText(const serverConfig& cfg);

// The note that the links' IP no longer matches the detected public address, or "".
std::string linkHostDriftNote(std::string_view link_host, std::string_view detected);

// The first link inside a trelm:// text, or the text unchanged when it does not decode.
std::string mustDecodeTrelmLink(std::string_view text);

}  // namespace trelm::serverhost
