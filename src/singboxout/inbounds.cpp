/*
 * Builds the document's list of inbounds from one or two "host:port" texts. socksInbounds calls
 * inbound for each address, which splits it, converts the port with atoi and names the inbound in
 * any error. The first failure ends the call, so no partial list is returned.
 */
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/host_port.h"
#include "base/json_value.h"
#include "base/quote.h"
#include "singboxout/config.h"

namespace trelm::singboxout::detail {
namespace {
namespace json = base::json;

// A decimal integer with an optional sign, failing with the texts of the usual
// string-to-integer conversion ("strconv.Atoi: parsing %q: invalid syntax").
base::Result<std::int64_t> atoi(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // Checking the digits first leaves overflow as the only way for from_chars to fail below. An
  // empty text, a lone sign and "+-5" all stop here, so text has a first character when it is read
  // next.
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits) {
    return base::Fail(
        base::Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", base::Quote(text))));
  }
  // from_chars takes a leading '-' but not a '+'.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return base::Fail(base::Error(
        fmt::format("strconv.Atoi: parsing {}: value out of range", base::Quote(text))));
  }
  return value;
}

// One inbound listening on addr; `name` ("socks" or "http") is its type and names
// the address in errors.
base::Result<json::Object> inbound(std::string_view name, std::string_view addr) {
  auto split = base::SplitHostPort(addr);
  if (!split) {
    return base::Fail(base::Errorf("拆分 {} 地址 {}: {}", name, base::Quote(addr), split.error()));
  }
  auto port = atoi(split->port);
  if (!port) {
    return base::Fail(base::Errorf("{} 端口 {}: {}", name, base::Quote(split->port), port.error()));
  }
  json::Object in = json::Map();
  in.Add("type", name)
      .Add("tag", fmt::format("{}-in", name))
      .Add("listen", split->host)
      .Add("listen_port", *port);
  return in;
}

}  // namespace

base::Result<json::Array> socksInbounds(std::string_view socks_addr, std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users) {
  auto socks = inbound("socks", socks_addr);
  if (!socks) return base::Fail(socks.error());
  // The user goes into the SOCKS inbound alone; without one the "users" key is left out, not
  // written as an empty list.
  if (socks_users) {
    json::Object user = json::Map();
    user.Add("username", socks_users->username).Add("password", socks_users->password);
    socks->Add("users", json::Array{std::move(user)});
  }
  json::Array inbounds{std::move(*socks)};
  if (http_addr.empty()) return inbounds;
  auto http = inbound("http", http_addr);
  if (!http) return base::Fail(http.error());
  inbounds.emplace_back(std::move(*http));
  return inbounds;
}

}  // namespace trelm::singboxout::detail
