/*
 * Builds tunnels that run sing-box as their child process. A public constructor hands its kind's
 * parser and factory maker to `newSingbox`, which checks the link, picks the SOCKS port, makes the
 * credentials and returns a tunnel holding a factory. The tunnel later calls that factory with its
 * SOCKS address for a run, and the factory builds the document, writes it and launches sing-box.
 * One set of credentials goes to the document's inbound, the health probe and the tunnel's own
 * record, and these three must stay equal or the probe would be refused by the inbound.
 */
#include "singboxout/tunnels.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "singboxout/config_file.h"
#include "tunnel/link.h"
#include "tunnel/stderr_relay.h"

namespace trelm::singboxout {
namespace links = tunnel::detail;

namespace detail {
namespace {

// Everything is captured by value because the returned lambda outlives the constructor call and
// may run many times; the SOCKS address is the one input that arrives with the call. The lambda is
// not mutable, so a run cannot alter the captures and the next run starts from the same link, path
// and user. The first step to fail ends the call, and its error is returned.
tunnel::RunnerFactory singboxFactory(DocumentMaker make, std::string singbox_bin,
                                     std::string link, std::string conf_path,
                                     std::string http_addr, socks5::Credentials socks_users) {
  return [make, singbox_bin = std::move(singbox_bin), link = std::move(link),
          conf_path = std::move(conf_path), http_addr = std::move(http_addr),
          socks_users = std::move(socks_users)](
             const std::string& socks_addr) -> base::Result<std::shared_ptr<tunnel::Runner>> {
    // Built completely in memory before the file is touched, so a bad link or a malformed SOCKS
    // address leaves whatever is at conf_path as it was.
    auto document = make(link, socks_addr, http_addr, socks_users);
    if (!document) return base::Fail(document.error());
    // Has to succeed before the child starts, since sing-box reads the path given with -c at
    // startup. The error goes back as it is, without a further prefix.
    if (auto written = WriteConfig(conf_path, *document); !written) {
      return base::Fail(written.error());
    }
    // The captured strings are copied here, not moved, as the next run needs them again.
    tunnel::ChildCommand command{
        .executable = singbox_bin, .args = {"run", "-c", conf_path}, .stderr_hook = {}};
    // The secrets come from the link text itself, so a password that sing-box prints in an error
    // is replaced before the line reaches the log or the kept stderr.
    auto runner =
        links::startWithStderr(std::move(command), "singbox", links::linkSecrets(link));
    if (!runner) return base::Fail(base::Errorf("启动 sing-box: {}", runner.error()));
    return runner;
  };
}

}  // namespace

// This and the four makers below differ in the document function alone. The function has to match
// the parser that the public constructor uses: a link checked as one kind but rendered as another
// would pass construction and then fail on each run.
tunnel::RunnerFactory realityFactory(std::string singbox_bin, std::string link,
                                     std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users) {
  return singboxFactory(&RealityDocument, std::move(singbox_bin), std::move(link),
                        std::move(conf_path), std::move(http_addr), std::move(socks_users));
}

tunnel::RunnerFactory hysteria2Factory(std::string singbox_bin, std::string link,
                                       std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users) {
  return singboxFactory(&Hysteria2Document, std::move(singbox_bin), std::move(link),
                        std::move(conf_path), std::move(http_addr), std::move(socks_users));
}

tunnel::RunnerFactory trojanFactory(std::string singbox_bin, std::string link,
                                    std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users) {
  return singboxFactory(&TrojanDocument, std::move(singbox_bin), std::move(link),
                        std::move(conf_path), std::move(http_addr), std::move(socks_users));
}

tunnel::RunnerFactory ssFactory(std::string singbox_bin, std::string link,
                                std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users) {
  return singboxFactory(&ShadowsocksDocument, std::move(singbox_bin), std::move(link),
                        std::move(conf_path), std::move(http_addr), std::move(socks_users));
}

tunnel::RunnerFactory vmessFactory(std::string singbox_bin, std::string link,
                                   std::string conf_path, std::string http_addr,
                                     socks5::Credentials socks_users) {
  return singboxFactory(&VmessDocument, std::move(singbox_bin), std::move(link),
                        std::move(conf_path), std::move(http_addr), std::move(socks_users));
}

}  // namespace detail

namespace {

using FactoryMaker = tunnel::RunnerFactory (*)(std::string singbox_bin, std::string link,
                                               std::string conf_path, std::string http_addr,
                                               socks5::Credentials socks_users);

// The constructor's steps, the same for every kind: the link must parse before any
// port is taken. The SOCKS inbound takes only a user made for this tunnel, so no other
// local account can send traffic through the proxy server past the Core.
template <typename Record>
base::Result<std::shared_ptr<tunnel::Tunnel>> newSingbox(
    base::Result<Record> (*parse)(std::string_view), FactoryMaker make_factory,
    const std::string& singbox_bin, const std::string& link, const std::string& probe,
    const std::string& conf_path, const std::string& http_addr) {
  // Used purely as a check: the parsed record is dropped, and the factory works from the link text
  // again at each run. A bad link is therefore reported to the caller at once instead of at the
  // first start.
  if (auto parsed = parse(link); !parsed) return base::Fail(parsed.error());
  auto port = links::pickFreePortApartFrom(http_addr);
  if (!port) return base::Fail(port.error());
  // Made once per tunnel, not per run, so the credentials stay valid across restarts of the child.
  // The value is copied to each of its three users below.
  const socks5::Credentials socks_users = socks5::RandomCredentials();
  // The factory is only stored at this point; no file is written and no process started.
  auto tunnel = tunnel::New(fmt::format("127.0.0.1:{}", *port),
                            make_factory(singbox_bin, link, conf_path, http_addr, socks_users),
                            links::socks5Health(probe, {}, socks_users));
  // Both are set before the tunnel is handed out, so a caller can read the HTTP address and the
  // SOCKS user even before starting it.
  tunnel->SetHTTPAddr(http_addr);
  tunnel->SetSocksAuth(socks_users);
  return tunnel;
}

}  // namespace

// `Record` is deduced from the parser's return type, so a new kind needs just a parser, a factory
// maker with the `FactoryMaker` signature and a wrapper like this one.
base::Result<std::shared_ptr<tunnel::Tunnel>> NewReality(const std::string& singbox_bin,
                                                         const std::string& link,
                                                         const std::string& probe,
                                                         const std::string& conf_path,
                                                         const std::string& http_addr) {
  return newSingbox(&links::parseVlessLink, &detail::realityFactory, singbox_bin, link, probe,
                    conf_path, http_addr);
}

base::Result<std::shared_ptr<tunnel::Tunnel>> NewHysteria2(const std::string& singbox_bin,
                                                           const std::string& link,
                                                           const std::string& probe,
                                                           const std::string& conf_path,
                                                           const std::string& http_addr) {
  return newSingbox(&links::parseHysteria2Link, &detail::hysteria2Factory, singbox_bin, link,
                    probe, conf_path, http_addr);
}

base::Result<std::shared_ptr<tunnel::Tunnel>> NewTrojan(const std::string& singbox_bin,
                                                        const std::string& link,
                                                        const std::string& probe,
                                                        const std::string& conf_path,
                                                        const std::string& http_addr) {
  return newSingbox(&links::parseTrojanLink, &detail::trojanFactory, singbox_bin, link, probe,
                    conf_path, http_addr);
}

base::Result<std::shared_ptr<tunnel::Tunnel>> NewShadowsocks(const std::string& singbox_bin,
                                                             const std::string& link,
                                                             const std::string& probe,
                                                             const std::string& conf_path,
                                                             const std::string& http_addr) {
  return newSingbox(&links::parseSSLink, &detail::ssFactory, singbox_bin, link, probe,
                    conf_path, http_addr);
}

base::Result<std::shared_ptr<tunnel::Tunnel>> NewVmess(const std::string& singbox_bin,
                                                       const std::string& link,
                                                       const std::string& probe,
                                                       const std::string& conf_path,
                                                       const std::string& http_addr) {
  return newSingbox(&links::parseVmessLink, &detail::vmessFactory, singbox_bin, link, probe,
                    conf_path, http_addr);
}

}  // namespace trelm::singboxout
