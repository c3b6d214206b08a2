// Share names, the free-port search of brook shares, and the texts that show users: the
// invite and the user listings.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "serverhost/server_config.h"

namespace trelm::serverhost {

inline constexpr int kFirstSharePort = 10000;
inline constexpr int kLastSharePort = 10999;
inline constexpr std::size_t kMaxShareNameBytes = 48;

// The name trimmed; 1 to 48 bytes of ASCII letters, digits, "-" and "_".
base::Result<std::string> cleanShareName(std::string_view name);

// Whether something accepts TCP connections on a local port.
using listeningProbe = std::function<bool(int port)>;

// ":port" of the first brook share port that neither the main server (read from main_path),
// nor a share file, nor a live listener uses.
base::Result<std::string> nextShareListen(std::string_view dir, std::string_view main_path,
                                          const listeningProbe& listening);

std::string inviteText(std::string_view name, std::string_view main, std::string_view udp);

// The systemd service of a brook share.
std::string shareServiceName(std::string_view name);

struct userView {
  std::string name;
  std::string type;
  std::string listen;
  std::string status;
  std::string plan;
};

// A share's state as a unit query gives it ("active", "inactive", ..., "unknown").
using serviceStateQuery = std::function<std::string(std::string_view unit)>;

userView userViewFromShare(const shareInfo& share, const serviceStateQuery& state);

// `user list`: "No users." or the tab-separated table.
std::string userListText(const std::vector<userView>& users);
// `user list --json`: {"ok", "secrets_redacted", "users"}.
base::json::Value usersReport(const std::vector<userView>& users);
// `user show`: the lines of one user.
std::string userShowText(const userView& user);
// `user show --json`: {"ok", "secrets_redacted", "user"}.
base::json::Value userReport(const userView& user);

}  // namespace trelm::serverhost
