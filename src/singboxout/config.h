// The sing-box configuration document of one share link: a SOCKS5 inbound on the
// tunnel's loopback address, an optional HTTP inbound, and one outbound speaking the
// link's protocol. Written as JSON with every object's keys in byte order, two-space
// indentation and "<", ">", "&" escaped inside strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "socks5/credentials.h"
#include "tunnel/link.h"

namespace trelm::singboxout {

// The outbound of a VLESS+REALITY link.
base::json::Object Outbound(const tunnel::Vless& vless);

// Parses `link` with its kind's parser (whose error is returned unchanged) and
// builds the whole document for the SOCKS address and the HTTP address (empty: no
// HTTP inbound). With `socks_users` the SOCKS inbound serves only that user.
using DocumentMaker = base::Result<std::string> (*)(std::string_view link,
                                                    std::string_view socks_addr,
                                                    std::string_view http_addr,
                                                    const std::optional<socks5::Credentials>& socks_users);
base::Result<std::string> RealityDocument(std::string_view link, std::string_view socks_addr,
                                          std::string_view http_addr,
                                          const std::optional<socks5::Credentials>& socks_users = std::nullopt);
base::Result<std::string> Hysteria2Document(std::string_view link, std::string_view socks_addr,
                                            std::string_view http_addr,
                                            const std::optional<socks5::Credentials>& socks_users = std::nullopt);
base::Result<std::string> TrojanDocument(std::string_view link, std::string_view socks_addr,
                                         std::string_view http_addr,
                                         const std::optional<socks5::Credentials>& socks_users = std::nullopt);
base::Result<std::string> ShadowsocksDocument(std::string_view link,
                                              std::string_view socks_addr,
                                              std::string_view http_addr,
                                              const std::optional<socks5::Credentials>& socks_users = std::nullopt);
base::Result<std::string> VmessDocument(std::string_view link, std::string_view socks_addr,
                                        std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users = std::nullopt);

namespace detail {

base::json::Object outbound(const tunnel::detail::hysteria2Link& link);
base::json::Object outbound(const tunnel::detail::trojanLink& link);
base::json::Object outbound(const tunnel::detail::ssLink& link);
base::json::Object outbound(const tunnel::detail::vmessLink& link);

// The SOCKS inbound (taking only `socks_users` when given, as a "users" list of one
// "username" and "password"), then the HTTP inbound when http_addr is not empty. Fails with
// "拆分 socks 地址 %q: %w" / "socks 端口 %q: %w" (and the same for "http") when an
// address does not split or its port is not a decimal integer.
base::Result<base::json::Array> socksInbounds(std::string_view socks_addr,
                                              std::string_view http_addr,
                                              const std::optional<socks5::Credentials>& socks_users = std::nullopt);

// The document of a parsed link record.
base::Result<std::string> singboxConfig(const tunnel::detail::vlessLink& link,
                                        std::string_view socks_addr, std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users = std::nullopt);
base::Result<std::string> singboxConfig(const tunnel::detail::hysteria2Link& link,
                                        std::string_view socks_addr, std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users = std::nullopt);
base::Result<std::string> singboxConfig(const tunnel::detail::trojanLink& link,
                                        std::string_view socks_addr, std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users = std::nullopt);
base::Result<std::string> singboxConfig(const tunnel::detail::ssLink& link,
                                        std::string_view socks_addr, std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users = std::nullopt);
base::Result<std::string> singboxConfig(const tunnel::detail::vmessLink& link,
                                        std::string_view socks_addr, std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users = std::nullopt);

}  // namespace detail
}  // namespace trelm::singboxout
