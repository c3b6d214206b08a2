// A minimal proxy core for the tunnel's tests: `run -c FILE`, FILE a JSON object with
//   "socks_port": the SOCKS5 inbound on 127.0.0.1 (CONNECT straight to the destination);
//   "stderr": lines written to standard error at start (optional);
//   "descendant_pid_file": when set, a descendant is started that sleeps in the core's
//     process group, and its PID is written there (to prove it does not outlive the core).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "proxy_standin/direct_proxy.h"

namespace {

void StartDescendant(const std::string& pid_file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  std::ofstream(pid_file) << pid << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  trelm::standin::SetProgramName("fake-socks-core");
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
    trelm::standin::Say("usage: fake-socks-core run -c FILE");
    return 2;
  }
  nlohmann::json config;
  try {
    std::ifstream in(argv[3]);
    config = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    trelm::standin::Say(std::string("bad config: ") + e.what());
    return 2;
  }
  if (config.contains("stderr")) {
    for (const auto& line : config.at("stderr")) std::cerr << line.get<std::string>() << "\n";
    std::cerr.flush();
  }
  if (config.contains("descendant_pid_file")) {
    StartDescendant(config.at("descendant_pid_file").get<std::string>());
  }
  const int port = config.value("socks_port", 0);
  trelm::standin::Say(trelm::standin::ServeSocks5("127.0.0.1:" + std::to_string(port)));
  return 1;
}
