// A tunnel whose child is the brook executable, given the share link on its command line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {

// A tunnel (not started) running `brook_path` for `link` on a free loopback SOCKS5 port,
// proven by the standard health check of `probe_target`, with the child's HTTP proxy on
// `http_addr` when that is not empty. The link is not parsed or validated here.
base::Result<std::shared_ptr<Tunnel>> NewBrook(const std::string& brook_path,
                                               const std::string& link,
                                               const std::string& probe_target,
                                               const std::string& http_addr);

namespace detail {

// "connect -l LINK --socks5 ADDR" and, with an HTTP address, "--http ADDR".
std::vector<std::string> brookArgs(const std::string& link, const std::string& socks_addr,
                                   const std::string& http_addr);

// Starts brook for one run, its standard error relayed with the link's secrets redacted;
// a start failure is "启动传输进程: <cause>".
RunnerFactory brookFactory(std::string brook_path, std::string link, std::string http_addr);

}  // namespace detail
}  // namespace trelm::tunnel
