/*
 * Writes a first configuration from links, or swaps the transports of an existing one. WriteConfig
 * fills a MinimalConfig, turns it into text and replaces the file under the configuration lock;
 * UpdateTransports instead edits the parsed document, so the rest of the file survives. Both
 * refuse an empty list of links before touching the disk.
 */
#include "setup/first_config.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/dir.h"
#include "base/strings.h"
#include "setup/config_file.h"
#include "yaml/scalar.h"

namespace trelm::setup {
namespace {

constexpr std::string_view kNoLink = "setup: no transport link";
constexpr std::string_view kIndent = "    ";

// SUDO_UID as a positive decimal number; anything else (unset, empty, 0, negative, text) is 0.
long long OwnerFromSudo() {
  const char* raw = std::getenv("SUDO_UID");
  if (raw == nullptr) return 0;
  const std::string_view text = base::TrimSpace(raw);
  long long uid = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // from_chars stops at the first character that is no digit, so "501x" yields 501 with end short
  // of the text; the end check turns that into 0. A number too large for long long sets err.
  if (err != std::errc() || end != text.data() + text.size() || uid <= 0) return 0;
  return uid;
}

std::string Line(std::string_view key, std::string_view value) {
  return std::string(key) + ": " + std::string(value) + "\n";
}

}  // namespace

// Server and Transports are written independently, so the caller fills just one of them. Free text
// passes through ScalarText, which quotes a link that would otherwise break out of its line.
std::string SerializeMinimalConfig(const MinimalConfig& config) {
  std::string out;
  if (!config.Server.empty()) out += Line("server", yaml::ScalarText(config.Server));
  if (!config.Transports.empty()) {
    out += "transports:\n";
    for (const std::string& link : config.Transports) out += std::string(kIndent) + "- " + yaml::ScalarText(link) + "\n";
  }
  out += Line("global", config.Global ? "true" : "false");
  out += Line("killswitch", config.Killswitch ? "true" : "false");
  if (config.OwnerUID != 0) out += Line("owner_uid", std::to_string(config.OwnerUID));
  if (!config.OwnerSID.empty()) out += Line("owner_sid", yaml::ScalarText(config.OwnerSID));
  if (!config.UDPTransport.empty()) {
    out += "udp:\n" + std::string(kIndent) + Line("transport", yaml::ScalarText(config.UDPTransport));
  }
  return out;
}

base::Status WriteConfig(std::string_view path, const std::vector<std::string>& links,
                         std::string_view udp_transport, bool force, std::string_view owner_sid) {
  if (links.empty()) return base::Fail(base::Error(std::string(kNoLink)));
  MinimalConfig config{.OwnerUID = OwnerFromSudo(), .OwnerSID = std::string(owner_sid),
                       .UDPTransport = std::string(udp_transport)};
  if (links.size() == 1) {
    config.Server = links.front();
  } else {
    config.Transports = links;
  }
  if (const std::string parent = std::filesystem::path(path).parent_path().string(); !parent.empty()) {
    if (auto made = base::MkdirAll(parent, 0755); !made) return made;
  }
  // Taken before the existence check and held through the write, so another holder of the lock
  // cannot create the file in between.
  auto lock = ConfigLock::Acquire(path);
  if (!lock) return base::Fail(lock.error());
  struct stat status {};
  // lstat looks at the link itself, so even a symbolic link to nothing counts as an existing
  // config.
  if (!force && ::lstat(std::string(path).c_str(), &status) == 0) {
    return base::Fail(base::Errorf("a config already exists at {} (pass --force to overwrite it)", path));
  }
  return WriteConfigBytes(path, SerializeMinimalConfig(config));
}

base::Result<TransportsBefore> UpdateTransports(std::string_view path, const std::vector<std::string>& links,
                                                std::string_view udp_transport) {
  if (links.empty()) return base::Fail(base::Error(std::string(kNoLink)));
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  auto before = ReplaceTransports(file->document(), links, udp_transport);
  if (!before) return base::Fail(before.error());
  // The previous transports are returned only once the new ones are on disk.
  if (auto written = file->Write(); !written) return base::Fail(written.error());
  return before;
}

}  // namespace trelm::setup
