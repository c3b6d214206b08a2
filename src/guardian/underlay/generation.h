// The generation of the underlay: 16 lower-case hex characters, the first 8 bytes of SHA-256
// over the default route's interface, its IPv4 gateway and the sorted, de-duplicated
// prefixes of that interface's addresses, joined by "\n". The Core names the network by the
// same text, so both sides agree on what one network is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "guardian/underlay/observer.h"

namespace trelm::guardian::underlay {

// The text the generation digests, and the generation, of one network state. Prefixes are
// made canonical first: IPv4 keeps the interface's own address, IPv6 is cut to its network,
// IPv4-mapped becomes IPv4.
base::Result<std::string> GenerationText(const std::string& interface, const base::IPAddr& gateway,
                                         const std::vector<base::IPPrefix>& prefixes);
base::Result<std::string> Generation(const std::string& interface, const base::IPAddr& gateway,
                                     const std::vector<base::IPPrefix>& prefixes);

class DefaultRouteGenerationSource final : public UnderlayGenerationSource {
 public:
  // The output of `route -n get default`; a failed run is an error.
  using RouteOutput = std::function<base::Result<std::string>(const base::Context&)>;
  // The addresses of one interface with their masks; an unknown interface is an error.
  using InterfacePrefixes =
      std::function<base::Result<std::vector<base::IPPrefix>>(const std::string& name)>;

  DefaultRouteGenerationSource(RouteOutput route, InterfacePrefixes prefixes);
  // "/sbin/route" through the Guardian's command runner, and the system's interface list.
  static std::shared_ptr<DefaultRouteGenerationSource> System();

  // Fails with "observe default route: ..." when the default route has no IPv4 gateway or
  // runs through a tunnel or loopback interface, and "observe interface %q...: ..." when its
  // interface's addresses cannot be read.
  base::Result<std::string> Current(const base::Context& ctx) override;

 private:
  const RouteOutput route_;
  const InterfacePrefixes prefixes_;
};

}  // namespace trelm::guardian::underlay
