// The hardened route gets into a server's core configuration three ways: `server harden`
// (through the safe rewrite), at each start of the server (before the core runs, checked by
// the core), and as the route step of `server enable-sync`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "doctor/check.h"
#include "serverhost/safe_rewrite.h"

namespace trelm::serverhost {

// Validates a candidate core configuration file with the proxy core.
using configCheck = std::function<base::Status(const std::string& path)>;

inline constexpr std::string_view kCustomRouteNote =
    "trelm server: the sing-box config has its own route rules, so trelm did not add its "
    "hardening rules; run sudo trelm server harden to replace them with trelm's";

// The server doctor's "hardened" check of the core configuration at path: whether tunnel
// connections can reach the server's own services. No status when the file cannot be read or
// its route cannot be classified.
doctor::Check serverHardenCheck(const std::string& path);

// `server harden`: replaces the route (custom rules included) and restarts safely.
base::Result<std::string> hardenServerConfig(std::string_view path, std::string_view lock_path,
                                             serverHost& host);

// Before the core starts: a note for the log, never an error. A custom route is kept.
std::string hardenServerConfigAtStart(const std::string& path, const configCheck& check);

// The route step of `server enable-sync`: hardens a route without rules of its own only, so
// that adding the store never wipes an administrator's custom rules.
base::Result<std::string> hardenForSync(std::string_view path, std::string_view lock_path,
                                        serverHost& host);

// `server enable-sync` with its two steps given: the route step's error alone, or the store
// step's error with the route step's text kept.
struct enableSyncResult {
  std::string text;
  base::Status status;
};
enableSyncResult enableSync(const std::function<base::Result<std::string>()>& route_step,
                            const std::function<base::Status()>& store_step);

}  // namespace trelm::serverhost
