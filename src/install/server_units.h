// The systemd units of a Linux proxy server: the proxy server, one server per brook share and
// the loopback rule sync store, each confined by systemd's sandboxing. Units are written beside
// their final name and renamed into place, so systemd never loads a half-written unit, and
// systemd is told after every write. The server-host commands call these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::install {

inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kServerServiceName = "trelm-server.service";
inline constexpr std::string_view kSyncStoreServiceName = "trelm-sync-store.service";

std::string ServerUnitText(std::string_view exec_line);
std::string SyncStoreUnitText(std::string_view exec_line);

// Letters, digits, ".", "_" and "-", not beginning with ".": a share name becomes a file name
// and a service name. "invalid share name %q" otherwise.
base::Status ValidateShareName(std::string_view name);
std::string ShareServiceName(std::string_view share);

// Where the units live and which systemctl runs; the product's are the defaults.
struct serverUnitHost {
  std::string unit_dir = std::string(kSystemdUnitDir);
  std::string systemctl = "systemctl";
};

// The text at `path` (mode 0644, through a temporary file and a rename): "写 %s(需 root): %w"
// and no systemctl on failure; then "daemon-reload".
base::Status writeUnitFile(const serverUnitHost& host, const std::string& path, std::string_view text);
// systemctl with its output passed through: "systemctl %s: %w".
base::Status runSystemctl(const serverUnitHost& host, const std::vector<std::string>& args);

base::Status writeServerUnitAt(const serverUnitHost& host, std::string_view exec_line);
base::Status writeShareUnitAt(const serverUnitHost& host, std::string_view share,
                              std::string_view exec_line);
base::Status writeSyncStoreUnitAt(const serverUnitHost& host, std::string_view exec_line);
bool serverUnitInstalledAt(const serverUnitHost& host);
base::Status enableServerAt(const serverUnitHost& host);
base::Status disableServerAt(const serverUnitHost& host);
base::Status restartServerAt(const serverUnitHost& host);
base::Status enableShareAt(const serverUnitHost& host, std::string_view share);
base::Status enableSyncStoreAt(const serverUnitHost& host);
base::Status uninstallServerAt(const serverUnitHost& host);
base::Status uninstallSyncStoreAt(const serverUnitHost& host);
base::Status uninstallShareAt(const serverUnitHost& host, std::string_view share);

// The same on this machine's systemd.
base::Status WriteServerUnit(std::string_view exec_line);
base::Status WriteShareUnit(std::string_view share, std::string_view exec_line);
base::Status WriteSyncStoreUnit(std::string_view exec_line);
bool ServerUnitInstalled();
base::Status EnableServer();
base::Status DisableServer();
base::Status RestartServer();
base::Status EnableShare(std::string_view share);
base::Status EnableSyncStore();
base::Status UninstallServer();
base::Status UninstallSyncStore();
base::Status UninstallShare(std::string_view share);

}  // namespace trelm::install
