/*
 * Builds a tunnel around the brook executable. NewBrook settles the addresses and hands New a
 * factory and a health check; each call of the factory starts one child for the SOCKS5 address it
 * is given.
 */
#include "tunnel/brook.h"

#include <fmt/format.h>

#include "tunnel/stderr_relay.h"

namespace trelm::tunnel {
namespace detail {

std::vector<std::string> brookArgs(const std::string& link, const std::string& socks_addr,
                                   const std::string& http_addr) {
  std::vector<std::string> args{"connect", "-l", link, "--socks5", socks_addr};
  if (!http_addr.empty()) {
    args.push_back("--http");
    args.push_back(http_addr);
  }
  return args;
}

RunnerFactory brookFactory(std::string brook_path, std::string link, std::string http_addr) {
  // The closure owns its strings because it runs after the caller's references may be gone, and it
  // only reads them, so it can be called for run after run.
  return [brook_path = std::move(brook_path), link = std::move(link),
          http_addr = std::move(http_addr)](
             const std::string& socks_addr) -> base::Result<std::shared_ptr<Runner>> {
    ChildCommand command{.executable = brook_path,
                         .args = brookArgs(link, socks_addr, http_addr),
                         .stderr_hook = {}};
    // The link is on the child's command line, so the child may echo it; the relay therefore gets
    // the link's secrets to redact.
    auto runner = startWithStderr(std::move(command), "brook", linkSecrets(link));
    if (!runner) return base::Fail(base::Errorf("启动传输进程: {}", runner.error()));
    return runner;
  };
}

}  // namespace detail

base::Result<std::shared_ptr<Tunnel>> NewBrook(const std::string& brook_path,
                                               const std::string& link,
                                               const std::string& probe_target,
                                               const std::string& http_addr) {
  auto port = detail::pickFreePortApartFrom(http_addr);
  if (!port) return base::Fail(port.error());
  auto tunnel = New(fmt::format("127.0.0.1:{}", *port),
                    detail::brookFactory(brook_path, link, http_addr),
                    detail::socks5Health(probe_target));
  // The factory has already captured the address for the child; this makes the tunnel report it
  // through HTTPAddr.
  tunnel->SetHTTPAddr(http_addr);
  return tunnel;
}

}  // namespace trelm::tunnel
