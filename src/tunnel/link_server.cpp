#include <fmt/format.h>

#include "base/quote.h"
#include "linkkind/kind.h"
#include "tunnel/link.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel {
namespace {

constexpr std::string_view kBrookPrefix = "brook://";

base::Result<base::URL> parseServerURL(std::string_view link) {
  auto url = detail::parseLinkURL(link);
  if (!url) return base::Fail(base::Errorf("解析 link: {}", url.error()));
  return url;
}

bool IsURLShaped(std::string_view link) {
  return link.starts_with("vless://") || link.starts_with("hysteria2://") ||
         link.starts_with("hy2://") || link.starts_with("trojan://");
}

}  // namespace

base::Result<std::string> ServerHost(std::string_view link) {
  const std::string kind = linkkind::Kind(link);
  if (kind == linkkind::kVmess) {
    auto vmess = detail::parseVmessLink(link);
    if (!vmess) return base::Fail(vmess.error());
    return std::move(vmess->Add);
  }
  if (kind == linkkind::kTrojan || kind == linkkind::kReality || kind == linkkind::kHysteria2) {
    // Only the host is read; the rest of the link is not validated here.
    auto url = parseServerURL(link);
    if (!url) return base::Fail(url.error());
    std::string host = url->Hostname();
    if (host.empty()) return base::Fail(base::Error("link 缺 host"));
    return host;
  }
  if (kind == linkkind::kShadowsocks) {
    auto ss = detail::parseSSLink(link);
    if (!ss) return base::Fail(ss.error());
    return std::move(ss->Host);
  }
  if (!link.starts_with(kBrookPrefix)) return detail::hostFromEndpoint(link);
  auto endpoint = detail::brookEndpoint(link);
  if (!endpoint) return base::Fail(endpoint.error());
  return detail::hostFromEndpoint(*endpoint);
}

base::Result<int> ServerPort(std::string_view link) {
  if (IsURLShaped(link)) {
    auto url = parseServerURL(link);
    if (!url) return base::Fail(url.error());
    return detail::portFromString(url->Port());
  }
  if (link.starts_with("ss://")) {
    auto ss = detail::parseSSLink(link);
    if (!ss) return base::Fail(ss.error());
    return detail::validPort(ss->Port);
  }
  if (link.starts_with("vmess://")) {
    auto vmess = detail::parseVmessLink(link);
    if (!vmess) return base::Fail(vmess.error());
    return detail::validPort(vmess->Port);
  }
  if (!link.starts_with(kBrookPrefix)) return detail::portFromEndpoint(link);
  auto endpoint = detail::brookEndpoint(link);
  if (!endpoint) return base::Fail(endpoint.error());
  return detail::portFromEndpoint(*endpoint);
}

namespace detail {

base::Result<int> portFromString(std::string_view text) {
  if (text.empty()) return base::Fail(base::Error("link 缺端口"));
  const auto number = parseDecimal(text);
  if (!number) return base::Fail(base::Error(fmt::format("端口 {} 不是数字", base::Quote(text))));
  return validPort(*number);
}

base::Result<int> validPort(long long port) {
  if (port < 1 || port > 65535) return base::Fail(base::Error(fmt::format("端口 {} 越界", port)));
  return static_cast<int>(port);
}

}  // namespace detail
}  // namespace trelm::tunnel
