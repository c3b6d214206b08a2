// How a transport is named: its short label in log lines and status texts, and the file its
// proxy core reads its configuration from.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::supervisor::detail {

// The link's kind, "@" and its server host ("trojan@example.com"); the host part is empty
// when the link's host cannot be read.
std::string transportLabel(std::string_view link);

// The proxy-core configuration file of one transport in the data directory: the kind's base
// name, with the recovery ID (every character outside ASCII letters, digits, "-" and "_"
// made "_") before the extension: "sing-box-hy2.swap-3-main.json". An empty ID gives the
// base name alone.
// Refuses a link of no known kind: any text that names no known scheme would be run as a
// brook link, which fetches brook first; a link must be refused before anything is fetched.
base::Status checkTransportLink(std::string_view link);

std::string transportConfigPath(std::string_view data_dir, std::string_view kind,
                                std::string_view recovery_id);

}  // namespace trelm::supervisor::detail
