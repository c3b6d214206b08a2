#include "tunnel/link.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel::detail {

base::Result<trojanLink> parseTrojanLink(std::string_view text) {
  if (!text.starts_with("trojan://")) return base::Fail(base::Error("不是 trojan:// 链接"));
  auto common = parsePasswordLink(text, "trojan");
  if (!common) return base::Fail(common.error());
  trojanLink link;
  link.Password = common->Password;
  link.Host = common->Host;
  link.Port = common->Port;
  link.SNI = common->SNI;
  link.Insecure = common->Insecure;
  link.Fingerprint = common->Query.Get("fp");
  return link;
}

}  // namespace trelm::tunnel::detail
