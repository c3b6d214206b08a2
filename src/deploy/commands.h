// The exact shell texts a deployment runs on the host. Every value placed in them, fixed paths
// included, goes through ShellQuote, so nothing typed or downloaded can change what a command
// does.
#pragma once

#include <string>
#include <string_view>

#include "releasemanifest/releasemanifest.h"

namespace trelm::deploy {

inline constexpr std::string_view kInstallPath = "/usr/local/bin/trelm";
// Beside the installed program, so that the last move is a rename within one file system.
inline constexpr std::string_view kInstallTempPath = "/usr/local/bin/.trelm.deploy.new";
inline constexpr std::string_view kServerConfigPath = "/etc/trelm/server.yaml";
inline constexpr std::string_view kServiceUnit = "trelm-server";
inline constexpr int kDefaultPort = 443;
// The private folder of one deployment is made by mktemp from this template.
inline constexpr std::string_view kPrivateDirTemplate = "/tmp/trelm.deploy.XXXXXXXXXX";

// The value in single quotes, each single quote inside written as '\''.
std::string ShellQuote(std::string_view value);

// "sudo sh -c <quoted script>" when `sudo`, else the script.
std::string WrapSudo(std::string_view script, bool sudo);
// "sudo -S -p '' sh -c <quoted script>": sudo reads the password on standard input, silently.
std::string WrapSudoWithPassword(std::string_view script);

// Whether a server configuration exists (its type) and which processes listen on the port.
std::string SurveyCommand(int port);

// Run as the login user, not under sudo: fails, with sudo's own complaint on standard output,
// when sudo would ask for a password.
std::string SudoCheckCommand();

// The port the server of the configuration at `config` listens on, in decimal: its "port"
// (443 when absent), or for brook the port of its "listen".
std::string KeptPortCommand(std::string_view config = kServerConfigPath);

struct InstallSpec {
  std::string Protocol;
  std::string SNI;
  int Port = 0;
  bool Force = false;
  std::string Address;
};
// `server install` with the chosen flags; "--prefer-host" only for a DNS name with a dot.
std::string InstallCommand(const InstallSpec& spec);

// `server link --keep-domain`, with "--host" only when the address can name the server to
// anyone (a public IP literal or a DNS name with a dot).
std::string LinkCommand(std::string_view address);

// mktemp's private folder (0700, the login user's), printed on standard output.
std::string PrivateDirCommand();
// The files of the private folder.
std::string UploadPath(std::string_view dir);
std::string ArchivePath(std::string_view dir);

// The host downloads the release archive into the private folder, checks it against the
// manifest's digest, and takes out the first member named "trelm" or "./trelm".
// `url` is the asset's address on the release site.
std::string FetchCommand(std::string_view url, const releasemanifest::Asset& asset, std::string_view dir);

// Run as root: the executable of the private folder is copied beside the installed one,
// checked against `sha256` when one is known, and renamed into place; the folder is removed
// on every way out.
std::string PlaceCommand(std::string_view dir, std::string_view sha256);

// Opens the port in an active ufw and says so in one line; silent otherwise.
std::string FirewallCommand(int port);

// The installed program's `server start`; with `reuse` a running service is left alone.
std::string StartCommand(bool reuse);

// Waits up to 10 s for the service to be active with something listening on the port;
// otherwise prints what is missing and fails.
std::string ServingCommand(int port);

// Removes the private folder.
std::string CleanupCommand(std::string_view dir);

}  // namespace trelm::deploy
