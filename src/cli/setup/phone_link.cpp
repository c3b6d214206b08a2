/*
 * Turns configuration text into what the phone app needs, either one packed link or a JSON list of
 * servers. Both routes parse the text, unwrap each server link with bareLink and ask linkkind for
 * its kind, and only a reality server has its link handed on. The packed form fails for another
 * kind, while the list keeps such a server without its link. Reading the file is a separate step,
 * so the conversions work on bytes alone.
 */
#include "cli/setup/phone_link.h"

#include <cerrno>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "config/config.h"
#include "linkkind/kind.h"
#include "setup/links.h"
#include "trelmlink/code.h"
#include "trelmlink/phone.h"

namespace trelm::cli {
namespace {

phoneServer phoneEntry(std::string name, std::string_view link, std::string_view udp,
                       bool current) {
  // Unwrapped first because host, port and kind are all read from the inner link, not from an
  // envelope.
  const std::string bare = bareLink(link);
  phoneServer entry{.name = std::move(name),
                    .host = setup::LinkHost(bare).value_or(""),
                    .port = setup::LinkPort(bare),
                    .kind = linkkind::Kind(bare),
                    .current = current};
  // For other kinds link and udp stay empty, and toJSON then leaves those keys out.
  entry.supported = entry.kind == linkkind::kReality;
  if (entry.supported) {
    entry.link = bare;
    // PhoneUDP gives an empty string for a link the phone cannot use for UDP, such as a trojan
    // one, so udp may be empty on a supported server.
    entry.udp = trelmlink::PhoneUDP(udp);
  }
  return entry;
}

// An empty name, link or udp drops its key, while host, kind, current and supported are written
// for every server, so a reader can rely on them.
base::json::Object toJSON(const phoneServer& server) {
  base::json::Object out;
  out.AddOmitEmpty("name", server.name);
  out.Add("host", server.host);
  out.AddOmitEmpty("port", server.port);
  out.Add("kind", server.kind);
  out.Add("current", server.current);
  out.Add("supported", server.supported);
  out.AddOmitEmpty("link", server.link);
  out.AddOmitEmpty("udp", server.udp);
  return out;
}

bool permissionRefused(const base::Error& err) {
  return base::IsErrno(err, EACCES) || base::IsErrno(err, EPERM);
}

}  // namespace

std::string bareLink(std::string_view link) {
  const std::string trimmed(base::TrimSpace(link));
  if (auto inner = trelmlink::Decode(trimmed)) return *inner;
  return trimmed;
}

base::Result<std::string> phoneLinkFromConfig(std::string_view config_bytes) {
  auto config = config::Parse(config_bytes);
  if (!config) return base::Fail(config.error());
  const std::string link = bareLink(config->server);
  const std::string kind = linkkind::Kind(link);
  if (kind != linkkind::kReality) {
    return base::Fail(base::Errorf(
        "the server this Mac uses is a {} server; trelm on iPhone needs a reality server", kind));
  }
  const std::string udp = trelmlink::PhoneUDP(config->udp.transport);
  // The server link goes first in the pair because bareLink takes the first link of an envelope as
  // the server.
  if (udp.empty()) return trelmlink::Encode(link);
  return trelmlink::EncodeMulti({link, udp});
}

base::Result<std::vector<phoneServer>> phoneServersFromConfig(std::string_view config_bytes) {
  auto config = config::Parse(config_bytes);
  if (!config) return base::Fail(config.error());
  std::vector<phoneServer> servers;
  if (config->servers.empty()) {
    // A configuration without a list falls back to its single server field; blank there too means
    // nothing is set up.
    if (base::TrimSpace(config->server).empty()) {
      return base::Fail(base::Error("this Mac has no server set up"));
    }
    // The only server is necessarily the current one, and its empty name keeps the name key out of
    // the JSON.
    servers.push_back(phoneEntry("", config->server, config->udp.transport, true));
    return servers;
  }
  for (const auto& server : config->servers) {
    // SameServerName decides the match, not plain equality: "current: OSAKA" marks the server
    // named osaka.
    servers.push_back(phoneEntry(server.name, server.link, server.udp,
                                 setup::SameServerName(server.name, config->current)));
  }
  return servers;
}

std::string phoneServerListJSON(const std::vector<phoneServer>& servers) {
  base::json::Array list;
  for (const auto& server : servers) list.emplace_back(toJSON(server));
  base::json::Object document;
  document.Add("servers", base::json::Value(std::move(list)));
  return base::json::Encode(document, {.trailing_newline = true}).value_or("{}\n");
}

base::Result<std::string> readPhoneConfig(const std::string& path) {
  auto bytes = config::ReadFile(path);
  if (bytes) return bytes;
  // Only a refused permission is reworded; other failures, such as a missing file, keep their own
  // error.
  if (permissionRefused(bytes.error())) {
    return base::Fail(base::Errorf("reading {} needs administrator rights", path));
  }
  return base::Fail(bytes.error());
}

}  // namespace trelm::cli
