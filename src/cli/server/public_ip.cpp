/*
 * Finds this host's public address by asking echo services one after another and taking the first
 * reply that parses as an address. detectPublicIP joins the fixed list and client to
 * detectPublicIPWith, which tests can call with their own.
 */
#include "cli/server/public_ip.h"

#include "base/context.h"
#include "base/ip_addr.h"
#include "base/strings.h"

namespace trelm::cli {
namespace {

// An address is a few dozen bytes; anything past this is not one.
constexpr std::size_t kMaxEchoBytes = 64;

}  // namespace

const std::vector<std::string>& publicIPProbeURLs() {
  static const std::vector<std::string> urls = {"https://api.ipify.org", "https://ipv4.icanhazip.com",
                                                "https://checkip.amazonaws.com"};
  return urls;
}

httpClient publicIPClient() {
  return {.user_agent = "trelm",
          .connect_timeout = std::chrono::seconds(5),
          .header_timeout = std::chrono::seconds(5),
          .overall_timeout = std::chrono::seconds(5),
          .direct_ipv4 = true};
}

std::string detectPublicIPWith(const std::vector<std::string>& urls, const httpClient& client) {
  for (const std::string& url : urls) {
    auto reply = httpGetContext(base::Context::Background(), client, url, {.limit = kMaxEchoBytes});
    if (!reply) continue;
    const std::string text(base::TrimSpace(reply->body));
    if (base::ParseAddr(text)) return text;
  }
  return {};
}

std::string detectPublicIP() { return detectPublicIPWith(publicIPProbeURLs(), publicIPClient()); }

}  // namespace trelm::cli
