// The administrator's ssh work on the fleet's servers: one shared master connection per
// login for the whole command, a probe before any credential is sent (root or passwordless
// sudo, and a server program that knows the fleet-member command), and the credential lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/remote/ssh_runner.h"
#include "deploy/run.h"
#include "guardianapi/fleet.h"

namespace trelm::cli {

inline const base::Sentinel errFleetServerTooOld{
    "its trelm is too old for fleets (or trelm is not installed there)"};

// Credentials per input line: each line stays well below the server's 64 KiB read.
inline constexpr std::size_t kFleetCredentialsPerLine = 400;

inline constexpr std::string_view kFleetProbeScript =
    "id -u; if [ \"$(id -u)\" = 0 ] || sudo -n true 2>/dev/null; then echo trelm-fleet-sudo=ok; "
    "else echo trelm-fleet-sudo=no; fi; echo '{}' | /usr/local/bin/trelm server fleet-member add "
    "--stdin 2>&1; true";

class fleetSSH {
 public:
  static base::Result<std::unique_ptr<fleetSSH>> Create();
  ~fleetSSH();
  fleetSSH(const fleetSSH&) = delete;
  fleetSSH& operator=(const fleetSSH&) = delete;

  const std::string& controlDir() const { return control_dir_; }
  const std::vector<std::string>& options() const { return options_; }
  std::unique_ptr<deploy::Session> dial(const std::string& target);
  // Tells every master connection to exit and removes the control folder; safe from any
  // thread, and a call while another runs waits for it.
  void Close();

 private:
  explicit fleetSSH(std::string control_dir);
  std::string control_dir_;
  std::vector<std::string> options_;
  deployRunner runner_;
  std::mutex close_mu_;
  std::mutex mu_;
  std::vector<std::string> used_;
  bool closed_ = false;
};

// The ssh arguments of one remote command: options, "--", the target and the script, so a
// target beginning with "-" can never become an option.
std::vector<std::string> fleetSSHArgs(const std::vector<std::string>& options,
                                      std::string_view target, std::string_view script);

class fleetRemote {
 public:
  fleetRemote(std::string name, deploy::Session& session, bool sudo)
      : name_(std::move(name)), session_(&session), sudo_(sudo) {}
  const std::string& name() const { return name_; }
  bool sudo() const { return sudo_; }
  std::string command(bool add) const;

  base::Status member(bool add, const guardianapi::FleetCredential& cred);
  base::Status members(bool add, const std::vector<guardianapi::FleetCredential>& creds);

 private:
  base::Status batch(bool add, const std::vector<guardianapi::FleetCredential>& creds,
                     bool& predates_batches);
  std::string name_;
  deploy::Session* session_;
  bool sudo_;
};

// The credential as one input line's JSON (no line break).
std::string fleetMemberInput(const guardianapi::FleetCredential& cred);
std::string fleetMembersInput(const std::vector<guardianapi::FleetCredential>& creds);

// Whether the probe's answer allows credentials, and whether they need "sudo -n ".
base::Result<bool> judgeFleetProbe(std::string_view name, const deploy::RemoteOutput& probe);

base::Result<fleetRemote> probeFleetServer(const std::string& name, deploy::Session& session);

}  // namespace trelm::cli
