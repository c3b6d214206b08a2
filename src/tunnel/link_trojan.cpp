#include <fmt/format.h>

#include "base/quote.h"
#include "tunnel/link.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel::detail {

base::Result<trojanLink> parseTrojanLink(std::string_view text) {
  if (!text.starts_with("trojan://")) return base::Fail(base::Error("不是 trojan:// 链接"));
  auto url = parseLinkURL(text);
  if (!url) return base::Fail(base::Errorf("解析 trojan 链接: {}", url.error()));
  trojanLink link;
  link.Password = userName(*url);
  if (link.Password.empty()) return base::Fail(base::Error("trojan 链接缺 password"));
  link.Host = url->Hostname();
  if (link.Host.empty()) return base::Fail(base::Error("trojan 链接缺 host"));
  const std::string port = url->Port();
  const auto port_number = portNumber(port);
  if (!port_number) {
    return base::Fail(base::Error(fmt::format("trojan 链接端口非法: {}", base::Quote(port))));
  }
  link.Port = *port_number;
  const base::Values query = url->Query();
  link.SNI = query.Get("sni");
  if (link.SNI.empty()) link.SNI = link.Host;
  const std::string insecure = query.Get("insecure");
  link.Insecure = insecure == "1" || insecure == "true";
  link.Fingerprint = query.Get("fp");
  return link;
}

}  // namespace trelm::tunnel::detail
