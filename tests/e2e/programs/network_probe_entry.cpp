// The network probe as `leak-check --network` runs it: the three observations under one
// deadline, the running Core's fake-address prefix, the judgement, the report as JSON.
//   network-probe-entry ECHO_URL DNS_NAME TIMEOUT_MS [EXPECTED_IP...]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/json_output.h"
#include "cli/network_probe.h"

int main(int argc, char** argv) {
  using namespace trelm;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ECHO_URL DNS_NAME TIMEOUT_MS [EXPECTED_IP...]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> expected(argv + 4, argv + argc);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                         std::chrono::milliseconds(std::atoi(argv[3])));
  const cli::networkProbeResult result =
      cli::collectNetworkProbe(ctx, {.EchoURL = argv[1], .DNSName = argv[2]});
  const cli::networkProbeReport report =
      cli::assessNetworkProbe(result, expected, cli::runningFakeIPPrefix());
  cancel();
  return cli::writeJSON(std::cout, cli::ToJson(report)) ? 0 : 1;
}
