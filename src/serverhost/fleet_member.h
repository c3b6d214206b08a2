// The server's end of a fleet member's credentials: `server fleet-member add|rm --stdin`
// reads one credential object or a batch of them and changes the core configuration's users,
// restarting the server only when something changed. Its result lines are a protocol the
// administrator's side reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "serverhost/safe_rewrite.h"
#include "srvgen/server_doc.h"

namespace trelm::serverhost {

// At most this much of standard input is read; anything longer is cut, so its JSON fails.
inline constexpr std::size_t kMaxFleetMemberInput = 65536;

using fleetCredential = srvgen::FleetUser;

struct fleetMemberRequest {
  std::vector<fleetCredential> credentials;
  bool batch = false;
};

// 8-4-4-4-12 hexadecimal digits of either case.
bool validFleetUUID(std::string_view uuid);

// The credentials of one object or of a non-empty array of them. Refusals happen here,
// before anything on the machine is looked at.
base::Result<fleetMemberRequest> parseFleetMemberInput(std::string_view input);

struct fleetMemberDeps {
  std::string config_path;
  std::string lock_path;
  serverHost* host = nullptr;
  // Turns the fleet's sync store on before anything is added: a note to print, or an error.
  std::function<base::Result<std::string>()> ensure_store;
};

// Reads, validates, turns the store on (add), applies and gives the text to print.
base::Result<std::string> runFleetMember(std::string_view input, bool add,
                                         const fleetMemberDeps& deps);

}  // namespace trelm::serverhost
