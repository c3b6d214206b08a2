// One deployment: probe the login and the processor, survey the host, get the executable into
// a private folder on it, install it, open the firewall, start the service and check that it
// serves. Every remote command goes through the caller's Session; the release site and local
// files are reached through Hooks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::deploy {

struct Options {
  std::string Target;   // as typed, for messages
  std::string Address;  // the host part of the target
  std::string Protocol;
  std::string SNI;
  int Port = 0;  // below 1: the default port
  bool Force = false;
  std::string Password;  // reused for sudo; empty without one
};

// What a remote command printed on standard output, and how it ended.
struct RemoteOutput {
  std::string output;
  base::Status status;
};

class Session {
 public:
  virtual ~Session() = default;
  // One script for the remote login shell; `input` is fed to its standard input when given;
  // `tty` asks for a terminal on the remote side.
  virtual RemoteOutput Run(const std::string& script, const std::optional<std::string>& input, bool tty) = 0;
};

// A script run the way the deployment runs every step after the probe (under sudo when the
// login is not root).
using RemoteRunner = std::function<RemoteOutput(const std::string& script)>;

// Marks a failure of this machine's own look-up of the release, which both ways of getting
// the executable onto the host stand on: the upload would fail the same way, so the run ends
// with that failure as it is.
inline const base::Sentinel ErrReleaseLookup{"this machine could not look up the release"};

struct Hooks {
  std::function<void(std::string_view step)> Step;
  std::function<void(std::string_view line)> Say;
  bool HasTTY = false;
  bool CanFeedStdin = false;
  // Lets the host download the executable into the private folder `dir` itself. A failure
  // marked ErrReleaseLookup happened here, before the host was asked.
  std::function<base::Status(const std::string& arch, const RemoteRunner& run, const std::string& dir)>
      FetchBinary;
  // Places the executable at `remote_path` from this machine; returns the SHA-256 (hex) of
  // what it uploaded.
  std::function<base::Result<std::string>(const std::string& arch, const std::string& remote_path)>
      LocalFallback;
};

struct Result {
  std::string Main;
  std::string UDP;
  bool Reused = false;
};

base::Result<Result> Run(const Options& options, Session& session, const Hooks& hooks);

}  // namespace trelm::deploy
