// `server install` and `server rotate` on a Linux proxy server: the new server's core document
// and record, the program on the PATH, its service unit and what a client needs, printed in
// the fixed lines a deployment reads back; and a brook server's new password.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::serverhost {

struct serverInstallFlags {
  std::string config;
  std::string protocol;
  std::string sni;
  std::int64_t port = 0;
  bool tcp_only = false;
  std::string listen;
  std::string password;
  std::string host;
  std::string prefer_host;
  bool force = false;
  bool open_ufw = false;
};

// The machine as an install sees it; the command line hands in the live one.
struct serverInstallDeps {
  std::string core_doc_path;
  std::string lock_path;
  // This host's public IPv4 address, or "".
  std::function<std::string()> detect_public_ip;
  // A domain's addresses; a failed lookup gives none.
  std::function<std::vector<std::string>(std::string_view domain)> lookup_host;
  // Advice lines about a borrowed handshake site.
  std::function<std::vector<std::string>(std::string_view sni)> sni_advice;
  std::function<base::Result<std::string>()> self_install;
  std::function<base::Status(std::string_view exec_line)> write_server_unit;
  // `systemctl is-active trelm-server.service`.
  std::function<std::string()> server_state;
  std::function<base::Status()> restart_server;
  std::function<base::Status(const std::vector<std::string>& rules)> open_ufw;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

base::Status serverInstall(const serverInstallFlags& flags, const serverInstallDeps& deps);

struct serverRotateFlags {
  std::string config;
  std::string host;
  std::string password;
  bool no_restart = false;
};

base::Status serverRotate(const serverRotateFlags& flags, const serverInstallDeps& deps);

// `ufw allow RULE` for each rule in turn, stopping at the first failure: "ufw allow %s: %w".
base::Status openUFWRules(const std::vector<std::string>& rules);

}  // namespace trelm::serverhost
