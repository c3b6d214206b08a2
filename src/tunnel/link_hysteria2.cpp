#include "tunnel/link.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel::detail {

base::Result<hysteria2Link> parseHysteria2Link(std::string_view text) {
  if (!text.starts_with("hysteria2://") && !text.starts_with("hy2://")) {
    return base::Fail(base::Error("不是 hysteria2:// / hy2:// 链接"));
  }
  auto common = parsePasswordLink(text, "hysteria2");
  if (!common) return base::Fail(common.error());
  hysteria2Link link;
  link.Password = common->Password;
  link.Host = common->Host;
  link.Port = common->Port;
  link.SNI = common->SNI;
  link.Insecure = common->Insecure;
  link.Obfs = common->Query.Get("obfs");
  link.ObfsPassword = common->Query.Get("obfs-password");
  return link;
}

}  // namespace trelm::tunnel::detail
