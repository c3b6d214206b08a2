/*
 * Checks the named SOCKS5 exits of a configuration and the networks routed to them.
 * ValidateEgresses runs Egress::Validate on the entries in order and then compares names, stopping
 * at the first failure. Nothing is rewritten: trimming and lower-casing happen on temporaries, so
 * later readers must normalise names the same way.
 */
#include <charconv>
#include <set>

#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"

namespace trelm::config {
namespace {

// A decimal port 0 to 65535, digits only, as an address-and-port reader accepts it.
bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  // Comparing end with the end of the text refuses trailing characters: "80x" stops at "x". The
  // value 65536 parses but fails the range test, and a number too large for unsigned sets ec.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

base::Status Egress::Validate() const {
  std::string_view trimmed_name = base::TrimSpace(name);
  if (trimmed_name.empty()) return base::Fail(base::Error("egress: name 不能为空"));
  const std::string quoted = base::Quote(trimmed_name);
  // The name is trimmed before this call because ValidateServerName refuses spaces.
  if (auto valid = ValidateServerName(trimmed_name); !valid) {
    return base::Fail(base::Errorf("egress {}: {}", quoted, valid.error()));
  }
  std::string_view address = base::TrimSpace(socks5);
  if (address.empty()) return base::Fail(base::Errorf("egress {}: socks5 不能为空", quoted));
  auto split = base::SplitHostPort(address);
  if (!split) return base::Fail(base::Errorf("egress {}: socks5 {} 不是 host:port", quoted, base::Quote(address)));
  const std::string& host = split->host;
  // The host must be a literal address, so a name such as "localhost" is refused without being
  // looked up.
  auto ip = base::ParseAddr(host);
  if (!ip) {
    return base::Fail(base::Errorf("egress {}: socks5 的主机必须是 IP 字面量,got {}", quoted, base::Quote(host)));
  }
  if (!ip->IsLoopback()) {
    return base::Fail(base::Errorf("egress {}: socks5 目前只支持 loopback 地址(如 127.0.0.1:1080),got {}", quoted,
                                   base::Quote(host)));
  }
  if (!ValidPort(split->port)) {
    return base::Fail(base::Errorf("egress {}: socks5 端口不合法:{}", quoted, base::Quote(split->port)));
  }
  return base::Ok();
}

base::Status ValidateEgresses(const std::vector<Egress>& egresses) {
  std::set<std::string> seen;
  for (const Egress& egress : egresses) {
    if (auto valid = egress.Validate(); !valid) return valid;
    std::string_view trimmed = base::TrimSpace(egress.name);
    // Names that differ just in case or outer spaces collide: "Home" and " home" both become
    // "home".
    if (!seen.insert(base::ToLower(trimmed)).second) {
      return base::Fail(base::Errorf("egress {}: 名字重复", base::Quote(trimmed)));
    }
  }
  return base::Ok();
}

base::Status ValidateEgressCIDR(std::string_view text) {
  if (!base::ParsePrefix(base::TrimSpace(text))) {
    return base::Fail(base::Errorf("cidr {} 不是合法网段(要写成 10.84.0.0/16 这种)", base::Quote(text)));
  }
  return base::Ok();
}

}  // namespace trelm::config
