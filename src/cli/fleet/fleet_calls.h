// How the fleet commands reach the Guardian's fleet route: one client per command, one
// request per step with a time-out that outlasts the Guardian's own limit, the Guardian's
// fleet codes worded for a person, the hidden passphrase prompt, and the one line that says
// whether a change reached the fleet's servers.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deploy/run.h"
#include "guardianapi/fleet.h"
#include "serverhost/phone_share.h"

namespace trelm::cli {

class fleetClient {
 public:
  virtual ~fleetClient() = default;
  virtual base::Result<guardianapi::FleetResponse> Fleet(
      const base::Context& ctx, const guardianapi::FleetRequest& request) = 0;
};

// Called afresh by every fleet command; tests replace it.
extern std::function<std::unique_ptr<fleetClient>()> newFleetClient;

// The Guardian's own client on its socket, with one overall limit per request.
std::unique_ptr<fleetClient> guardianFleetClient(std::string socket_path);

struct fleetNamed {
  std::string name;
  std::map<std::string, std::string, std::less<>> flags;
};

// The one positional argument of a fleet command with the flags written after it.
base::Result<fleetNamed> fleetNameArg(const std::vector<std::string>& args,
                                      std::string_view usage,
                                      const std::vector<std::string>& valued,
                                      const std::vector<std::string>& booleans);

struct fleetFile {
  std::string path;  // as written
  bool force = false;
};

// The file argument of "backup" or "restore" (the latter takes --force on either side).
base::Result<fleetFile> fleetFileArg(const std::vector<std::string>& args,
                                     std::string_view subcommand);

// The time-out of one action's request.
std::chrono::seconds fleetCallTimeout(const guardianapi::FleetRequest& request);

base::Result<guardianapi::FleetResponse> fleetCall(const base::Context& ctx, fleetClient& client,
                                                   const guardianapi::FleetRequest& request);

base::Error fleetRequestError(const base::Error& err);

// The Guardian's refusal code of a failed request, empty for any other failure.
std::string fleetErrorCode(const base::Error& err);

// One secret line: from the terminal with echo off (echo comes back on every way out), or
// else the next line of the shared standard-input reader.
base::Result<std::string> readHiddenLine(std::string_view prompt);
// The piped form, for any stream.
base::Result<std::string> readPipedSecret(std::istream& in);
// The shared reader of standard input's lines.
std::istream& stdinLines();

// Tests replace it; by default readHiddenLine.
extern std::function<base::Result<std::string>(std::string_view prompt)> readFleetPassphrase;

using fleetDial = std::function<std::unique_ptr<deploy::Session>(const std::string& target)>;
using fleetQR = std::function<base::Result<serverhost::qrCode>(std::string_view text)>;

struct fleetAdminDeps {
  fleetClient* client = nullptr;
  fleetDial dial;
  std::ostream* out = nullptr;
  fleetQR qr;
};

// Asks the Guardian to push the fleet's signed lists now and says how that went; never fails.
void fleetIssueAndSay(const base::Context& ctx, const fleetAdminDeps& deps);

}  // namespace trelm::cli
