// Tunnels whose child is sing-box, one constructor per link kind: each parses the
// link, takes a free loopback port and a fresh random user (SocksAuth) for the SOCKS5
// inbound and returns a tunnel, not yet started, that writes the link's configuration file and starts sing-box on it
// before every run of the child.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "singboxout/config.h"
#include "tunnel/tunnel.h"

namespace trelm::singboxout {

// Arguments, in order: the sing-box executable, the share link, the health-probe
// target ("host:port"), the configuration file of this tunnel (one per tunnel), and
// the loopback address of an additional HTTP inbound (empty: none). A link that does
// not parse fails with its parser's message; then no port is taken and no file is
// written. The caller starts the tunnel, registers the configuration file with
// CleanupFileOnStop, and stops it.
using Constructor = base::Result<std::shared_ptr<tunnel::Tunnel>> (*)(
    const std::string& singbox_bin, const std::string& link, const std::string& probe,
    const std::string& conf_path, const std::string& http_addr);

base::Result<std::shared_ptr<tunnel::Tunnel>> NewReality(const std::string& singbox_bin,
                                                         const std::string& link,
                                                         const std::string& probe,
                                                         const std::string& conf_path,
                                                         const std::string& http_addr);
base::Result<std::shared_ptr<tunnel::Tunnel>> NewHysteria2(const std::string& singbox_bin,
                                                           const std::string& link,
                                                           const std::string& probe,
                                                           const std::string& conf_path,
                                                           const std::string& http_addr);
base::Result<std::shared_ptr<tunnel::Tunnel>> NewTrojan(const std::string& singbox_bin,
                                                        const std::string& link,
                                                        const std::string& probe,
                                                        const std::string& conf_path,
                                                        const std::string& http_addr);
base::Result<std::shared_ptr<tunnel::Tunnel>> NewShadowsocks(const std::string& singbox_bin,
                                                             const std::string& link,
                                                             const std::string& probe,
                                                             const std::string& conf_path,
                                                             const std::string& http_addr);
base::Result<std::shared_ptr<tunnel::Tunnel>> NewVmess(const std::string& singbox_bin,
                                                       const std::string& link,
                                                       const std::string& probe,
                                                       const std::string& conf_path,
                                                       const std::string& http_addr);

namespace detail {

// Each makes the factory of its kind. For every run: the link parsed again and its
// document, whose SOCKS inbound takes only `socks_users`, written to conf_path, then "<singbox_bin> run -c <conf_path>" started with
// its standard error relayed under the label "singbox", the link's secrets redacted.
// Failures: the parser's or the document's error, "写 sing-box 配置: %w",
// "启动 sing-box: %w".
tunnel::RunnerFactory realityFactory(std::string singbox_bin, std::string link,
                                     std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users);
tunnel::RunnerFactory hysteria2Factory(std::string singbox_bin, std::string link,
                                       std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users);
tunnel::RunnerFactory trojanFactory(std::string singbox_bin, std::string link,
                                    std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users);
tunnel::RunnerFactory ssFactory(std::string singbox_bin, std::string link,
                                std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users);
tunnel::RunnerFactory vmessFactory(std::string singbox_bin, std::string link,
                                   std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users);

}  // namespace detail
}  // namespace trelm::singboxout
