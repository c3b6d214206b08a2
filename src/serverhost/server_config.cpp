/*
 * Reads, checks and writes the small YAML records that describe a server or a share. Reading goes
 * from a size-limited read through the decoder to serverConfigComplete, and writing makes the same
 * check before it touches the disk, so an incomplete record passes in neither direction. A share
 * is the same record in a file named after it, and readShares loads each one through readShare.
 * Rotating a password is a read followed by a forced write.
 */
#include "serverhost/server_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/dir.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "yaml/decode.h"
#include "yaml/scalar.h"

namespace trelm::serverhost {

void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, serverConfig& cfg) {
  // These keys must match the ones encodeServerConfig writes, because a key not listed here is an
  // error on reading. The type name given here appears in that error's text.
  d.Record(node, "serverhost.serverConfig",
           {{"type", &cfg.Type},
            {"listen", &cfg.Listen},
            {"password", &cfg.Password},
            {"sni", &cfg.SNI},
            {"port", &cfg.Port},
            {"link", &cfg.Link},
            {"udp_link", &cfg.UDPLink}});
}

namespace {

// A record file is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// An empty value writes no line and so reads back as the empty default. ScalarText adds quotes
// where YAML needs them: ":2" becomes listen: ':2'.
void appendKey(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += key;
  out += ": ";
  out += yaml::ScalarText(value);
  out += '\n';
}

bool exists(std::string_view path) {
  // stat needs a terminated string, which a string_view does not promise, hence the copy. Any stat
  // failure counts as absent, and so does a symbolic link whose target is gone.
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// Trims each line, drops blank ones and joins the rest with a space: "a\n  b\n\n" gives "a b".
std::string oneLine(std::string_view text) {
  std::string out;
  for (std::string_view line : base::Split(text, "\n")) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return out;
}

// A bare file name has no parent and gives "", which writeServerConfig takes as no folder to make.
std::string parentOf(std::string_view path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

bool servedBySingbox(const serverConfig& cfg) {
  return cfg.Type == "reality" || cfg.Type == "hysteria2";
}

base::Result<std::string> normalizeServerProtocol(std::string_view protocol) {
  if (protocol.empty() || protocol == "brook") return std::string("brook");
  if (protocol == "reality" || protocol == "hysteria2") return std::string(protocol);
  return base::Fail(base::Errorf(
      "unsupported server protocol \"{}\" (brook, reality and hysteria2 are supported)",
      protocol));
}

base::Status serverConfigComplete(const serverConfig& cfg) {
  // The fallback applies to this check alone; cfg.Type keeps its own text, so an unknown type with
  // listen and password passes and is written back unchanged.
  const std::string protocol = normalizeServerProtocol(cfg.Type).value_or("brook");
  if (protocol == "brook") {
    if (cfg.Listen.empty() || cfg.Password.empty()) {
      return base::Fail(base::Error("the brook server config has no listen/password"));
    }
    return base::Ok();
  }
  if (cfg.Link.empty()) {
    return base::Fail(base::Errorf("the {} server config has no link", protocol));
  }
  return base::Ok();
}

std::string encodeServerConfig(const serverConfig& cfg) {
  std::string out;
  appendKey(out, "type", cfg.Type);
  appendKey(out, "listen", cfg.Listen);
  appendKey(out, "password", cfg.Password);
  appendKey(out, "sni", cfg.SNI);
  if (cfg.Port != 0) out += "port: " + std::to_string(cfg.Port) + "\n";
  appendKey(out, "link", cfg.Link);
  appendKey(out, "udp_link", cfg.UDPLink);
  return out;
}

base::Result<serverConfig> readServerConfig(std::string_view path) {
  auto text = base::ReadFileLimited(path, kMaxRecordBytes);
  if (!text) return base::Fail(base::Errorf("reading the server config {}: {}", path, text.error()));
  serverConfig cfg;
  if (auto decoded = yaml::Unmarshal(std::move(*text), cfg); !decoded) {
    // The decoder lists its errors one per line; the commands print one line.
    return base::Fail(base::Error("parsing the server config: " + oneLine(decoded.error().message())));
  }
  // Callers can rely on this: a reality or hysteria2 record that was read has a link, and any
  // other has listen and password.
  if (auto complete = serverConfigComplete(cfg); !complete) return base::Fail(complete.error());
  return cfg;
}

std::string shareFilePath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / (std::string(name) + ".yaml")).string();
}

base::Result<std::vector<shareInfo>> readShares(std::string_view dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // Must come before the general error test, or a machine without shares would report a failure
  // instead of an empty list.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<shareInfo>{};
  if (ec) return base::Fail(base::PathError("open", dir, ec.value()));
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end one, so the loop just stops; the ec test
  // after it tells a broken walk from a finished one. is_directory writes to ec too, but the next
  // increment overwrites it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (it->is_directory(ec) || !file.ends_with(".yaml")) continue;
    // Drops the five characters of ".yaml", so "bob.yaml" gives "bob", the name shareFilePath
    // turns back into the same file.
    names.push_back(file.substr(0, file.size() - 5));
  }
  if (ec) return base::Fail(base::PathError("readdir", dir, ec.value()));
  // Directory order is unspecified. Sorting before the files are read also fixes which bad file
  // gets reported when there are several.
  std::sort(names.begin(), names.end());
  std::vector<shareInfo> shares;
  shares.reserve(names.size());
  for (auto& name : names) {
    auto share = readShare(dir, name);
    if (!share) return base::Fail(share.error());
    shares.push_back(std::move(*share));
  }
  return shares;
}

base::Result<shareInfo> readShare(std::string_view dir, std::string_view name) {
  auto cfg = readServerConfig(shareFilePath(dir, name));
  if (!cfg) return base::Fail(cfg.error());
  return shareInfo{.Name = std::string(name), .Config = std::move(*cfg)};
}

base::Status writeServerConfig(std::string_view path, bool force, const serverConfig& cfg) {
  // Checked before the existence test and the folder creation, so an incomplete record leaves no
  // trace on disk.
  if (auto complete = serverConfigComplete(cfg); !complete) return complete;
  if (!force && exists(path)) {
    return base::Fail(
        base::Errorf("a server config already exists at {} (pass --force to overwrite it)", path));
  }
  if (const std::string parent = parentOf(path); !parent.empty()) {
    if (auto made = base::MkdirAll(parent, 0755); !made) return made;
  }
  // Owner-only, since the record holds the password and the client links.
  return base::WriteFileAtomic(path, encodeServerConfig(cfg), {.mode = 0600});
}

base::Result<serverConfig> rotateServerConfig(std::string_view path, std::string_view password) {
  // For reality and hysteria2 the completeness check does not look at the password, so an empty
  // one has to be stopped here.
  if (password.empty()) return base::Fail(base::Error("password must not be empty"));
  auto cfg = readServerConfig(path);
  if (!cfg) return cfg;
  cfg->Password = std::string(password);
  // Force is needed because the file was just read and therefore exists.
  if (auto written = writeServerConfig(path, true, *cfg); !written) {
    return base::Fail(written.error());
  }
  return cfg;
}

}  // namespace trelm::serverhost
