/*
 * Turns the current default route into the generation of the network beneath the tunnel. Current
 * drives the work in a fixed order: run the route source, pick out gateway and interface, check
 * both, ask the prefix source about that interface, then digest the three together. Each step's
 * failure ends the call with a message naming what was being observed. GenerationText and
 * Generation share one canonical snapshot step, so the readable text and its digest describe the
 * same state. Nothing is remembered between calls.
 */
#include "guardian/underlay/generation.h"

#include "base/quote.h"
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/default_route.h"
#include "supervisor/underlay/manager.h"
#include "supervisor/underlay/snapshot.h"

namespace trelm::guardian::underlay {
namespace {

namespace su = supervisor::detail;

base::Result<supervisor::UnderlaySnapshot> Snapshot(const std::string& interface,
                                                    const base::IPAddr& gateway,
                                                    const std::vector<base::IPPrefix>& prefixes) {
  return su::canonicalUnderlaySnapshot(interface, gateway, prefixes);
}

// An IPv4 gateway, also when written in its IPv4-mapped IPv6 form; never with a zone.
std::optional<base::IPAddr> IPv4Gateway(std::string_view text) {
  auto parsed = base::ParseAddr(text);
  if (!parsed || !parsed->Zone().empty()) return std::nullopt;
  const base::IPAddr unmapped = parsed->Unmap();
  if (!unmapped.Is4()) return std::nullopt;
  return unmapped;
}

}  // namespace

base::Result<std::string> GenerationText(const std::string& interface, const base::IPAddr& gateway,
                                         const std::vector<base::IPPrefix>& prefixes) {
  auto snapshot = Snapshot(interface, gateway, prefixes);
  if (!snapshot) return base::Fail(snapshot.error());
  return su::underlayGenerationText(*snapshot);
}

base::Result<std::string> Generation(const std::string& interface, const base::IPAddr& gateway,
                                     const std::vector<base::IPPrefix>& prefixes) {
  auto snapshot = Snapshot(interface, gateway, prefixes);
  if (!snapshot) return base::Fail(snapshot.error());
  return su::underlayGeneration(*snapshot);
}

DefaultRouteGenerationSource::DefaultRouteGenerationSource(RouteOutput route,
                                                           InterfacePrefixes prefixes)
    : route_(std::move(route)), prefixes_(std::move(prefixes)) {}

std::shared_ptr<DefaultRouteGenerationSource> DefaultRouteGenerationSource::System() {
  return std::make_shared<DefaultRouteGenerationSource>(
      [](const base::Context& ctx) {
        DarwinRunner runner;
        return runner.Output(ctx, Command{std::string(kRouteExecutable), {"-n", "get", "default"}});
      },
      su::darwinInterfacePrefixes);
}

base::Result<std::string> DefaultRouteGenerationSource::Current(const base::Context& ctx) {
  auto output = route_(ctx);
  if (!output) return base::Fail(base::Wrap(output.error(), "observe default route"));
  const DefaultRouteLines route = ReadDefaultRoute(*output);
  const auto gateway = IPv4Gateway(route.gateway);
  if (!gateway) {
    return base::Fail(
        base::Errorf("observe default route: invalid gateway {}", base::Quote(route.gateway)));
  }
  // Checked before the addresses are read, so a tunnel's or loopback's prefixes cannot enter a
  // generation.
  if (!su::physicalUnderlayInterface(route.interface)) {
    return base::Fail(base::Errorf("observe default route: invalid physical interface {}",
                                   base::Quote(route.interface)));
  }
  auto prefixes = prefixes_(route.interface);
  if (!prefixes) {
    return base::Fail(
        base::Errorf("observe interface {}: {}", base::Quote(route.interface), prefixes.error()));
  }
  // The gateway passed on is the unmapped one, so both spellings of the same IPv4 gateway give the
  // same generation.
  auto generation = Generation(route.interface, *gateway, *prefixes);
  if (!generation) {
    return base::Fail(base::Errorf("observe interface {} address: {}", base::Quote(route.interface),
                                   generation.error()));
  }
  return generation;
}

}  // namespace trelm::guardian::underlay
