#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/quote.h"
#include "tunnel/link.h"
#include "tunnel/link_internal.h"

namespace trelm::tunnel::detail {
namespace {

using VmessObject = std::map<std::string, nlohmann::json>;

// Unsigned is tested first because is_number_integer is also true for unsigned values, and one
// above the signed maximum would not survive get<std::int64_t>. A fraction is cut toward zero:
// 443.9 gives "443".
std::string TruncatedNumber(const nlohmann::json& number) {
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  const double value = std::trunc(number.get<double>());
  // Saturate instead of the undefined conversion of an out-of-range float.
  if (value >= 0x1p63) return std::to_string(std::numeric_limits<std::int64_t>::max());
  // The value -2^63 itself still fits, so only smaller ones are clamped; on the positive side 2^63
  // is already one too many.
  if (value < -0x1p63) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(value));
}

// A vmess JSON value as text, whatever type the link's author chose for it.
std::string vmessJSONStr(const VmessObject& object, const std::string& key) {
  // A missing key and a null both give "", so they meet the same required-field checks and
  // defaults as an empty string.
  const auto it = object.find(key);
  if (it == object.end() || it->second.is_null()) return "";
  const nlohmann::json& value = it->second;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return TruncatedNumber(value);
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Arrays and objects: their compact JSON, never empty.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool IsSupportedNet(std::string_view net) {
  return net == "tcp" || net == "ws" || net == "grpc" || net == "h2" || net == "http";
}

}  // namespace

base::Result<vmessLink> parseVmessLink(std::string_view text) {
  constexpr std::string_view kPrefix = "vmess://";
  if (!text.starts_with(kPrefix)) return base::Fail(base::Error("不是 vmess:// 链接"));
  std::string_view body = text.substr(kPrefix.size());
  // Without a "#", find returns npos and substr keeps the whole body.
  body = body.substr(0, body.find('#'));
  const std::string decoded = b64TryDecode(body);
  // Text that comes back unchanged is taken as a failed decoding.
  if (decoded == body) return base::Fail(base::Error("vmess 链接 base64 解码失败"));

  auto parsed = base::json::Parse(decoded);
  if (!parsed) return base::Fail(base::Errorf("vmess 链接 JSON 解析失败: {}", parsed.error()));
  auto object = base::json::Decode<VmessObject>(*parsed);
  if (!object) return base::Fail(base::Errorf("vmess 链接 JSON 解析失败: {}", object.error()));
  const auto field = [&object](const char* key) { return vmessJSONStr(*object, key); };

  vmessLink link;
  link.Name = field("ps");
  link.Add = field("add");
  if (link.Add.empty()) return base::Fail(base::Error("vmess 链接缺 add(服务器地址)"));
  // The port may be written as 443, "443" or 443.0; all three arrive here as "443".
  const std::string port = field("port");
  if (port.empty()) return base::Fail(base::Error("vmess 链接缺 port"));
  const auto port_number = portNumber(port);
  if (!port_number) {
    return base::Fail(base::Error(fmt::format("vmess 链接端口非法: {}", base::Quote(port))));
  }
  link.Port = *port_number;
  link.ID = field("id");
  if (link.ID.empty()) return base::Fail(base::Error("vmess 链接缺 id(uuid)"));

  // An aid that is not a decimal number is no error: AlterID keeps its initial value.
  if (const auto aid = parseDecimal(field("aid"))) link.AlterID = *aid;
  link.Security = field("scy");
  if (link.Security.empty()) link.Security = "auto";
  link.Net = field("net");
  if (link.Net.empty()) link.Net = "tcp";
  // Tested after the default is set, so a link without net passes as tcp.
  if (!IsSupportedNet(link.Net)) {
    return base::Fail(base::Error(
        fmt::format("vmess net={} 暂不支持(支持 tcp/ws/grpc/h2)", base::Quote(link.Net))));
  }
  link.Host = field("host");
  link.Path = field("path");
  const std::string tls = field("tls");
  // JSON true and 1 reach this line as "true" and "1", so they switch TLS on just as the string
  // "tls" does.
  link.TLS = tls == "tls" || tls == "true" || tls == "1";
  link.SNI = field("sni");
  // The SNI falls back to host first and to the server address only when host is empty too.
  if (link.SNI.empty()) link.SNI = link.Host;
  if (link.SNI.empty()) link.SNI = link.Add;
  link.ALPN = field("alpn");
  return link;
}

}  // namespace trelm::tunnel::detail
