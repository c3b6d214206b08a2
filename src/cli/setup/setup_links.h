// The link checks `setup`, `probe` and `trelmlink` share: a link's classification and its
// trelm:// forms, the warning for a bare link typed on the command line, the advisory for
// protocols that fare badly against heavy filtering, the argument check of `setup`, the lines
// that report a transport change, the Guardian's daemon command line and the probe's cache
// folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "setup/first_config.h"

namespace trelm::cli {

// A pasted link is a few hundred bytes, a bundle of several a few kilobytes.
inline constexpr std::size_t kMaxLinkBytes = 64 * 1024;

struct configLinks {
  std::string first;               // the first inner link, plain
  std::vector<std::string> links;  // each inner link as its own one-link trelm:// link, in order
};

// The text begins a trelm:// or older trelmlink:// envelope.
bool isLinkEnvelope(std::string_view text);

// A trelm:// (or older trelmlink://) envelope opened into its links, or one plain link.
base::Result<configLinks> resolveConfigLinks(std::string_view text);

struct clientLink {
  std::string inner;    // the plain link a probe runs
  std::string encoded;  // its trelm:// form
};
base::Result<clientLink> normalizeClientLink(std::string_view text);

// The warning for a typed plain link, empty for a trelm:// link.
std::string rawLinkRisk(std::string_view argument);
// What to tell about the link's protocol; empty when nothing.
std::string protocolAdvisory(std::string_view link);

// The link for display: its credentials hidden (each link of an envelope), no control
// character left to reach the terminal.
std::string redactLink(std::string_view link);

// Refuses a flag written after the link, or more than one link.
base::Status checkSetupArgs(const std::vector<std::string>& args);

// What an in-place transport replacement changed, one line each, links redacted.
std::vector<std::string> transportChangeLines(const setup::TransportsBefore& before,
                                              const std::vector<std::string>& links,
                                              std::string_view udp_transport);

// The daemon command line the Guardian's service runs on platform.
std::string buildExecStartWith(std::string_view platform, std::string_view executable,
                               std::string_view config_path, std::string_view installed_guardian);

}  // namespace trelm::cli
