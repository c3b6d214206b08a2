/*
 * Assembles the inputs of the bypass wiring from the configuration, the options and the finished
 * DNS setup, which must therefore come first.
 */
#include "supervisor/run/bypass_phase.h"

#include "supervisor/dns/resolvers.h"

namespace trelm::supervisor::detail {

bypassWiring prepareRunBypass(const config::Config& config, const Options& options,
                              const runDNS& dns,
                              std::shared_ptr<const hostnet::ContextDialer> direct,
                              extraCIDRsFn relayPrefixes) {
  return wireBypass(
      {.configPath = options.ConfigPath,
       .routerMode = false,
       .serverStatics = dns.serverStatic,
       .extraCIDRs = std::move(relayPrefixes),
       .resolver = newResolver(config.dns.china, std::move(direct)),
       .setStaticA =
           [server = dns.server, split = dns.splitDirect](const serverAddrMap& answers) {
             // The split set is the copy taken at preparation, and it accompanies each batch of
             // answers.
             server->SetStaticA(answers, split);
           },
       .fakeipCIDR = config.dns.fakeip_cidr});
}

}  // namespace trelm::supervisor::detail
