/*
 * Checks a share link and turns it, or its kind, into the names of a transport: a label for
 * messages and a configuration path made of a base name per kind and a cleaned recovery ID.
 */
#include "supervisor/transport/names.h"

#include <filesystem>

#include "linkkind/kind.h"
#include "tunnel/link.h"

namespace trelm::supervisor::detail {

namespace {

// Kinds without a name of their own, such as reality and brook, share "sing-box", so only the
// recovery ID keeps their files apart.
std::string_view configBaseStem(std::string_view kind) {
  if (kind == linkkind::kVmess) return "sing-box-vmess";
  if (kind == linkkind::kTrojan) return "sing-box-trojan";
  if (kind == linkkind::kHysteria2) return "sing-box-hy2";
  if (kind == linkkind::kShadowsocks) return "sing-box-ss";
  return "sing-box";
}

// The dot and the slash are not kept, so an ID such as "../x" becomes "___x" and cannot lead out
// of the data directory.
bool keptInFileName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

}  // namespace

base::Status checkTransportLink(std::string_view link) {
  if (linkkind::IsClientLink(link)) return base::Ok();
  return base::Fail(base::Error(
      "链接无效:不是已知类型的分享链接(vless://、hysteria2://、hy2://、trojan://、ss://、vmess:// 或 "
      "brook://)"));
}

std::string transportLabel(std::string_view link) {
  auto host = tunnel::ServerHost(link);
  return linkkind::Kind(link) + "@" + (host ? *host : std::string());
}

std::string transportConfigPath(std::string_view data_dir, std::string_view kind,
                                std::string_view recovery_id) {
  std::string name(configBaseStem(kind));
  if (!recovery_id.empty()) {
    name += '.';
    for (char c : recovery_id) {
      // One "_" per character, not per byte of a multi-byte one.
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
      name += keptInFileName(c) ? c : '_';
    }
  }
  name += ".json";
  return (std::filesystem::path(data_dir) / name).string();
}

}  // namespace trelm::supervisor::detail
