// Stand-in for the brook proxy core: `connect -l LINK --socks5 ADDR [--http ADDR]`. It
// serves SOCKS5 (and HTTP CONNECT with --http) on the loopback addresses given and connects
// straight to each destination: there is no brook server on this machine. Like a chatty
// core it echoes its command line, link included, on standard error, which lets tests see
// that the relay of a child's error output hides the link. `server -l ADDR -p PASSWORD`
// holds ADDR (":PORT" for every address) as a brook server does, serving plain SOCKS5 there,
// since nothing here speaks brook's own protocol; its password is never echoed.
#include <string>
#include <thread>
#include <vector>

#include "proxy_standin/direct_proxy.h"

namespace {

int Usage() {
  trelm::standin::Say("usage: connect -l LINK --socks5 ADDR [--http ADDR] | server -l ADDR -p PASSWORD");
  return 2;
}

int Server(const std::vector<std::string>& args) {
  if (args.size() != 5 || args[1] != "-l" || args[3] != "-p" || args[4].empty()) return Usage();
  std::string listen = args[2];
  if (listen.starts_with(":")) listen = "0.0.0.0" + listen;
  trelm::standin::Say("server -l " + args[2] + ": plain SOCKS5 here, no brook protocol on this machine");
  trelm::standin::Say(trelm::standin::ServeSocks5(listen));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using trelm::standin::Say;
  trelm::standin::SetProgramName("brook-standin");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "server") return Server(args);
  if (args.empty() || args[0] != "connect") return Usage();
  std::string link, socks, http;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "-l") {
      link = args[i + 1];
    } else if (args[i] == "--socks5") {
      socks = args[i + 1];
    } else if (args[i] == "--http") {
      http = args[i + 1];
    } else {
      return Usage();
    }
  }
  if (args.size() % 2 == 0 || link.empty() || socks.empty()) return Usage();
  Say("connect -l " + link + " --socks5 " + socks + (http.empty() ? "" : " --http " + http));
  Say("no brook server on this machine: connecting directly");
  if (!http.empty()) {
    std::thread([http] {
      Say(trelm::standin::ServeHttpConnect(http));
      std::exit(1);
    }).detach();
  }
  Say(trelm::standin::ServeSocks5(socks));
  return 1;
}
