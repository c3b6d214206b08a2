// A utun device in a test's network namespace, with the routes that carry the test's traffic
// into it: the rig of every end-to-end test that puts the packet engine behind a real device.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/utun.h"
#include "support/netns.h"

namespace trelm::e2e {

struct UtunRoutes {
  // The device's own address, the source of what the namespace sends through it.
  std::string local = "198.18.0.1/32";
  // The prefixes routed through the device.
  std::vector<std::string> routed;
};

// Opens the device from a thread inside `ns` (so it belongs to that namespace) and gives it
// `routes`.
inline base::Result<std::unique_ptr<platform::Utun>> OpenRoutedUtun(testsupport::NetNamespace& ns,
                                                                    const platform::UtunOptions& options,
                                                                    const UtunRoutes& routes) {
  base::Result<std::unique_ptr<platform::Utun>> opened = base::Fail(base::Error("the utun device was not opened"));
  if (auto entered = ns.RunInside([&] { opened = platform::Utun::Open(options); }); !entered) {
    return base::Fail(entered.error());
  }
  if (!opened) return opened;
  const std::string name = (*opened)->name();
  if (auto added = ns.Exec({"ip", "addr", "add", routes.local, "dev", name}); !added) {
    return base::Fail(added.error());
  }
  for (const std::string& prefix : routes.routed) {
    if (auto added = ns.Exec({"ip", "route", "add", prefix, "dev", name}); !added) return base::Fail(added.error());
  }
  return opened;
}

}  // namespace trelm::e2e
