#include <fmt/format.h>

#include "base/host_port.h"
#include "base/quote.h"
#include "base/url.h"
#include "tunnel/link.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel::detail {
namespace {

// The endpoint when it is a URL with a host part (such as a wss address).
std::optional<base::URL> endpointURL(std::string_view endpoint) {
  auto url = base::ParseURL(endpoint);
  if (!url || url->host.empty()) return std::nullopt;
  return std::move(*url);
}

base::Error splitFailure(std::string_view endpoint, const base::Error& err) {
  return redactError(base::Errorf("拆分 endpoint {}: {}", base::Quote(endpoint), err),
                     endpoint);
}

}  // namespace

base::Result<std::string> brookEndpoint(std::string_view link) {
  auto url = parseLinkURL(link);
  if (!url) return base::Fail(base::Errorf("解析 brook link: {}", url.error()));
  const base::Values query = url->Query();
  std::string endpoint = query.Get("server");
  if (endpoint.empty() && !url->host.empty()) endpoint = query.Get(url->host);
  if (endpoint.empty()) {
    return base::Fail(base::Error(fmt::format("brook link 缺 server/{} endpoint 参数", url->host)));
  }
  return endpoint;
}

base::Result<std::string> hostFromEndpoint(std::string_view endpoint) {
  if (auto url = endpointURL(endpoint)) {
    std::string host = url->Hostname();
    if (host.empty()) {
      return base::Fail(redactError(
          base::Error(fmt::format("拆分 endpoint {}: host 为空", base::Quote(endpoint))),
          endpoint));
    }
    return host;
  }
  auto host_port = base::SplitHostPort(endpoint);
  if (host_port) return std::move(host_port->host);
  if (!endpoint.empty() && endpoint.find(':') == std::string_view::npos) {
    return std::string(endpoint);
  }
  return base::Fail(splitFailure(endpoint, host_port.error()));
}

base::Result<int> portFromEndpoint(std::string_view endpoint) {
  if (auto url = endpointURL(endpoint)) return portFromString(url->Port());
  auto host_port = base::SplitHostPort(endpoint);
  if (!host_port) return base::Fail(splitFailure(endpoint, host_port.error()));
  return portFromString(host_port->port);
}

}  // namespace trelm::tunnel::detail
