// The live mutator: turns each change the control socket offers into an apply that makes it
// on the running Core and an undo that puts back what was there before. Everything an undo
// needs is captured when the pair is made, so the mutator keeps no record of pending changes.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "confirm/engine.h"

namespace trelm::supervisor::detail {

// One transport slot as the mutator sees it.
class linkSwapper {
 public:
  virtual ~linkSwapper() = default;
  // The link the slot runs; empty when none was stored.
  virtual std::string currentLink() const = 0;
  // Replaces the slot's transport by a healthy one for `link`.
  virtual base::Status swapTo(const std::string& link) = 0;
};

struct mutation {
  confirm::ChangeAction apply;
  confirm::ChangeAction undo;
};

class liveMutator {
 public:
  // `udp` is null when the run has no separate UDP transport. Both must outlive the mutator.
  liveMutator(linkSwapper& main, linkSwapper* udp) : swap_(main), udpSwap_(udp) {}

  // Moves the main transport to `link`.
  base::Result<mutation> SetTransport(const std::string& link);
  // Moves to another server, main and UDP slots together; an empty UDP link means the main
  // link carries UDP too.
  base::Result<mutation> SetServer(const std::string& link, const std::string& udp_link);
  // Rebuilds the main transport on whatever link it runs now, at once and not armed.
  base::Status Reconnect();

 private:
  linkSwapper& swap_;
  linkSwapper* udpSwap_;
};

// One change made of two: the first (a re-capture of the routes) is applied before the second
// (a server switch) and undone after it. The first's undo runs at most once, whether the
// composed apply or the composed undo reaches it.
mutation composeMutations(mutation first, mutation second);

}  // namespace trelm::supervisor::detail
