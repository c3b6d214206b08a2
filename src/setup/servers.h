// The server list of the client configuration: list it, choose the current server, add,
// replace, rename and remove entries, and turn a legacy single-server file into a list.
// Every editor loads the file, splices only the lines it changes and writes it durably; a
// refusal leaves the file untouched. Names match by SameServerName, and where several
// entries share a name the first one is meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace trelm::setup {

struct ServerList {
  std::vector<config::Server> servers;  // as stored, untrimmed
  bool has_list = false;                // the file has a `servers` sequence
  std::string current;                  // the scalar value of `current`
};

base::Result<ServerList> ListServers(std::string_view path);

// `current` becomes the stored name of the first server matching name.
base::Status SetCurrentServer(std::string_view path, std::string_view name);

// True when a new entry was appended; an entry of the same name gets the new links instead.
base::Result<bool> AddServer(std::string_view path, std::string_view name, std::string_view link,
                             std::string_view udp);

base::Status MigrateLegacyServer(std::string_view path, std::string_view name);

base::Status ReplaceServerLink(std::string_view path, std::string_view name,
                               std::string_view link, std::string_view udp);

base::Status RenameServer(std::string_view path, std::string_view old_name,
                          std::string_view new_name);

base::Status RemoveServer(std::string_view path, std::string_view name);

// One server a fleet hands to this device.
struct AdoptedServer {
  std::string Name;
  std::string Link;
  std::string UDP;
  // An existing entry whose link has this match key (ServerMatchKey) is the same deployment.
  std::string MatchKey;
  // The name of an existing entry this server takes the place of.
  std::string Replace;
};

struct FleetServerChange {
  std::vector<AdoptedServer> Adopt;  // in order
  std::vector<std::string> Remove;   // names; the current server is never removed
  std::optional<bool> Global;
};

// Merges a fleet's servers in one write: a missing or blank file starts empty; every adopted
// server is checked before the file is read. An adopted server updates the entry it replaces
// or shares a deployment with (taking its name unless another entry has it), else it is
// appended under its name or the first free "<name>-N".
base::Status ApplyFleetServers(std::string_view path, const FleetServerChange& change);

// base + "-n", with base shortened byte by byte until the result is a valid server name.
base::Result<std::string> SuffixedServerName(std::string_view base, int n);

}  // namespace trelm::setup
