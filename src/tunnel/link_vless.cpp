#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "tunnel/link.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel {
namespace {

constexpr std::string_view kDefaultFlow = "xtls-rprx-vision";
constexpr std::string_view kDefaultFingerprint = "chrome";

}  // namespace

base::Result<Vless> ParseVless(std::string_view text) {
  if (!text.starts_with("vless://")) return base::Fail(base::Error("不是 vless:// 链接"));
  auto url = detail::parseLinkURL(text);
  if (!url) return base::Fail(base::Errorf("解析 vless 链接: {}", url.error()));
  Vless v;
  v.UUID = detail::userName(*url);
  if (v.UUID.empty()) return base::Fail(base::Error("vless 链接缺 uuid"));
  v.Host = url->Hostname();
  if (v.Host.empty()) return base::Fail(base::Error("vless 链接缺 host"));
  const std::string port = url->Port();
  const auto port_number = detail::portNumber(port);
  if (!port_number) {
    return base::Fail(base::Error(fmt::format("vless 链接端口非法: {}", base::Quote(port))));
  }
  v.Port = *port_number;
  const base::Values query = url->Query();
  const std::string security = query.Get("security");
  // The comparison is exact, so "Reality" is refused as well.
  if (security != "reality") {
    return base::Fail(
        base::Error(fmt::format("仅支持 security=reality, got {}", base::Quote(security))));
  }
  v.PublicKey = query.Get("pbk");
  v.ShortID = query.Get("sid");
  v.SNI = query.Get("sni");
  v.Flow = query.Get("flow");
  v.Fingerprint = query.Get("fp");
  if (v.PublicKey.empty() || v.ShortID.empty() || v.SNI.empty()) {
    return base::Fail(base::Error("reality 链接缺 pbk/sid/sni 之一"));
  }
  // Only flow and fp have defaults; pbk, sid and sni must be given in the link.
  if (v.Flow.empty()) v.Flow = kDefaultFlow;
  if (v.Fingerprint.empty()) v.Fingerprint = kDefaultFingerprint;
  return v;
}

// Links that differ only in host, port, SNI or display name share one identity. The short ID and
// UUID are compared without regard to case, the public key with it. A link that does not parse
// gives "", so callers must not take two empty results for the same server.
std::string ServerIdentity(std::string_view link) {
  auto v = ParseVless(base::TrimUnicodeSpace(link));
  if (!v) return "";
  return fmt::format("reality:{}:{}:{}", v->PublicKey, base::ToLower(v->ShortID),
                     base::ToLower(v->UUID));
}

namespace detail {

base::Result<vlessLink> parseVlessLink(std::string_view text) {
  auto v = ParseVless(text);
  if (!v) return base::Fail(v.error());
  return vlessLink{std::move(*v)};
}

}  // namespace detail
}  // namespace trelm::tunnel
