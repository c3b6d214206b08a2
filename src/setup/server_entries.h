// The building blocks the server list editors share: reading the entries of `servers`,
// finding one by name, making a new entry, migrating a legacy single server into the list and
// naming an empty `current`.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "setup/config_file.h"
#include "yaml/value.h"

namespace trelm::setup::entries {

// The `servers` sequence, or null when it is missing or no sequence.
const yaml::Node* ServersNode(const ConfigFile& file);
// One element per entry, as stored; an entry that is no mapping gives empty fields. None
// without a list.
std::optional<std::vector<config::Server>> ReadServers(const ConfigFile& file);
std::optional<std::size_t> FirstNamed(const std::vector<config::Server>& servers, std::string_view name);
// name, link and, when udp is not blank, udp.
yaml::Value ServerNode(std::string_view name, std::string_view link, std::string_view udp);
yaml::Path Entry(std::size_t index);
// The UDP link of entry index: set when given, else its key removed.
base::Status SetEntryUDP(ConfigFile& file, std::size_t index, std::string_view udp);
// The `servers` sequence, made when missing; a legacy top-level `server` link (with the UDP
// link under `udp.transport`) moves into it as its first entry.
base::Status EnsureServerList(ConfigFile& file, std::string_view legacy_name);
// An empty `current` names the first entry.
base::Status SettleCurrent(ConfigFile& file);

}  // namespace trelm::setup::entries
