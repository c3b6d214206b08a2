#include <fmt/format.h>

#include "base/encoding.h"
#include "base/host_port.h"
#include "base/quote.h"
#include "tunnel/link.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel::detail {

std::string b64TryDecode(std::string_view text) {
  for (const base::Base64Encoding* encoding :
       {&base::kBase64RawURL, &base::kBase64RawStd, &base::kBase64URL, &base::kBase64Std}) {
    if (auto decoded = encoding->Decode(text)) return std::move(*decoded);
  }
  return std::string(text);
}

// Nothing is percent-decoded: SIP002 user parts are base64 or plain text.
base::Result<ssLink> parseSSLink(std::string_view text) {
  constexpr std::string_view kPrefix = "ss://";
  if (!text.starts_with(kPrefix)) return base::Fail(base::Error("不是 ss:// 链接"));
  std::string_view rest = text.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('#'));  // display name
  rest = rest.substr(0, rest.find('?'));  // plugin options

  std::string user_part;
  std::string host_part;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    user_part = b64TryDecode(rest.substr(0, at));
    host_part = rest.substr(at + 1);
  } else {
    // Legacy form: base64 of the whole "method:password@host:port".
    const std::string decoded = b64TryDecode(rest);
    const auto decoded_at = decoded.rfind('@');
    if (decoded_at == std::string::npos) {
      return base::Fail(base::Error("ss legacy 链接缺 @host:port"));
    }
    user_part = decoded.substr(0, decoded_at);
    host_part = decoded.substr(decoded_at + 1);
  }

  const auto colon = user_part.find(':');
  if (colon == std::string::npos) return base::Fail(base::Error("ss 链接缺 method:password"));
  ssLink link;
  link.Method = user_part.substr(0, colon);
  link.Password = user_part.substr(colon + 1);
  if (link.Method.empty() || link.Password.empty()) {
    return base::Fail(base::Error("ss 链接 method/password 为空"));
  }

  auto host_port = base::SplitHostPort(host_part);
  if (!host_port) {
    return base::Fail(
        base::Errorf("ss 链接 host:port 非法 {}: {}", base::Quote(host_part), host_port.error()));
  }
  const auto port = portNumber(host_port->port);
  if (!port) {
    return base::Fail(
        base::Error(fmt::format("ss 链接端口非法: {}", base::Quote(host_port->port))));
  }
  link.Host = std::move(host_port->host);
  link.Port = *port;
  return link;
}

}  // namespace trelm::tunnel::detail
