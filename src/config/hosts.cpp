/*
 * Answers lookups on a loaded configuration: the host override table and the server now selected.
 * Both normalise names before comparing them and return fresh copies, leaving the configuration
 * unchanged.
 */
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"

namespace trelm::config {

base::Result<std::map<std::string, base::IPAddr>> Config::HostOverrides() const {
  std::map<std::string, base::IPAddr> overrides;
  for (const auto& [name, value] : hosts) {
    std::string normal = NormalizeHostName(name);
    if (normal.empty()) return base::Fail(base::Error("config: hosts 的域名不能为空"));
    auto addr = base::ParseAddr(base::TrimSpace(value));
    if (!addr) {
      return base::Fail(
          base::Errorf("config: hosts[{}] 的值 {} 不是合法 IP 字面量(只支持 IPv4)", normal, base::Quote(value)));
    }
    if (!addr->Is4()) return base::Fail(base::Errorf("config: hosts[{}] 只支持 IPv4,得到 {}", normal, base::Quote(value)));
    if (addr->IsUnspecified()) return base::Fail(base::Errorf("config: hosts[{}] 不能是 0.0.0.0", normal));
    // The keys of hosts are distinct as written but may meet once normalised: "NAS.lan" and
    // "nas.lan." both become "nas.lan". The second emplace then fails and is reported, not
    // silently dropped.
    if (!overrides.emplace(normal, *addr).second) {
      return base::Fail(base::Errorf("config: hosts 里 {} 出现多次(大小写/尾点归一后相同)", normal));
    }
  }
  return overrides;
}

std::optional<Server> Config::CurrentServer() const {
  // A blank current matches no validly named server, so ResolveServers fills it in before calling
  // this.
  std::string wanted = base::ToLower(base::TrimSpace(current));
  for (const Server& server : servers) {
    if (base::ToLower(base::TrimSpace(server.name)) == wanted) return server;
  }
  return std::nullopt;
}

}  // namespace trelm::config
