/*
 * Words the status summary and decides between a domain and the detected IP for the links. Both
 * functions work from their arguments alone: the caller detects the public address and resolves
 * the domain beforehand.
 */
#include "serverhost/status_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "serverhost/links.h"

namespace trelm::serverhost {

std::string serverStatusSummary(std::size_t shares, const serverConfig& cfg) {
  // A type that does not normalize is reported as brook, so "wireguard" gives "Protocol: brook".
  const std::string protocol = normalizeServerProtocol(cfg.Type).value_or("brook");
  std::string out;
  if (protocol == "brook") {
    out = fmt::format("Protocol: brook  listen: {}", cfg.Listen);
  } else {
    out = fmt::format("Protocol: {}", protocol);
    if (!cfg.UDPLink.empty()) out += " + hysteria2 (UDP fast lane, split by kind)";
    out += fmt::format("\nPort: {}  borrowed SNI: {}", shownPort(cfg), cfg.SNI);
  }
  if (shares > 0) out += fmt::format("\nUsers/shares: {}", shares);
  return out;
}

chosenHost chooseServerHost(std::string_view preferred, std::string_view detected,
                            const std::vector<std::string>& addresses) {
  // An empty preference or a literal IP is no domain, and both go on to the detected address
  // below.
  const bool domain = !preferred.empty() && !base::ParseAddr(preferred);
  if (domain && !detected.empty()) {
    // The match is on text, so both sides must spell an address the same way.
    if (std::find(addresses.begin(), addresses.end(), detected) != addresses.end()) {
      return {.host = std::string(preferred),
              .note = fmt::format(
                  "The links use the domain {} (it points to this server): if this server's IP "
                  "ever changes or gets blocked, update that DNS record and every device follows "
                  "on its own.",
                  preferred)};
    }
    // A domain that resolved to nothing falls through to the general note, as there is no address
    // to name.
    if (!addresses.empty()) {
      return {.host = std::string(detected),
              .note = fmt::format("{} points to {}, not to this server ({}), so the links use the IP {}.",
                                  preferred, base::JoinStrings(addresses, ", "), detected, detected)};
    }
  }
  // Without a detected address host and note stay empty, even when a domain was given.
  if (detected.empty()) return {};
  return {.host = std::string(detected),
          .note = fmt::format(
              "Using the detected public IP: {} (if that is wrong, pass --host).\n"
              "Tip: if this IP gets blocked, every device needs a new link. With a domain pointing "
              "here (trelm server up --host <domain>),\n"
              "changing the DNS record is enough and every device follows on its own.",
              detected)};
}

}  // namespace trelm::serverhost
