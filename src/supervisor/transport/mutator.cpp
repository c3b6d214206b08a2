#include "supervisor/transport/mutator.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/log.h"
#include "supervisor/transport/names.h"

namespace trelm::supervisor::detail {

namespace {

base::Status joined(std::vector<base::Error> errors) {
  if (errors.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(errors)));
}

// Swaps the slot back to `remembered` unless it already runs it.
void swapBack(linkSwapper& slot, const std::string& remembered,
              std::vector<base::Error>& errors) {
  if (slot.currentLink() == remembered) return;
  if (auto back = slot.swapTo(remembered); !back) errors.push_back(back.error());
}

}  // namespace

base::Result<mutation> liveMutator::SetTransport(const std::string& link) {
  std::string previous = swap_.currentLink();
  linkSwapper& slot = swap_;
  return mutation{
      .apply = [&slot, link] { return slot.swapTo(link); },
      .undo = [&slot, previous] {
        std::vector<base::Error> errors;
        swapBack(slot, previous, errors);
        return joined(std::move(errors));
      },
  };
}

base::Result<mutation> liveMutator::SetServer(const std::string& link,
                                              const std::string& udp_link) {
  std::string previous = swap_.currentLink();
  std::string previous_udp = udpSwap_ ? udpSwap_->currentLink() : std::string();
  std::string udp_target = udp_link.empty() ? link : udp_link;
  linkSwapper& main = swap_;
  linkSwapper* udp = udpSwap_;

  auto apply = [&main, udp, link, udp_target, previous]() -> base::Status {
    if (auto moved = main.swapTo(link); !moved) {
      return base::Fail(base::Errorf("swapping the main transport: {}", moved.error()));
    }
    if (!udp) return base::Ok();
    auto udp_moved = udp->swapTo(udp_target);
    if (udp_moved) return base::Ok();
    if (udp_target != link && udp->swapTo(link)) {
      base::Log(
          "the new server's UDP transport did not come up ({}); UDP goes through its main "
          "transport for now",
          udp_moved.error());
      return base::Ok();
    }
    if (auto back = main.swapTo(previous); !back) {
      return base::Fail(base::Errorf(
          "swapping the UDP transport failed ({}), and putting the main transport back failed "
          "too ({}) — the two slots may now disagree",
          udp_moved.error(), back.error().message()));
    }
    return base::Fail(base::Errorf("swapping the UDP transport: {} (the main transport was put "
                                   "back to {})",
                                   udp_moved.error(), transportLabel(previous)));
  };
  auto undo = [&main, udp, previous, previous_udp] {
    std::vector<base::Error> errors;
    swapBack(main, previous, errors);
    if (udp && !previous_udp.empty()) swapBack(*udp, previous_udp, errors);
    return joined(std::move(errors));
  };
  return mutation{.apply = std::move(apply), .undo = std::move(undo)};
}

base::Status liveMutator::Reconnect() { return swap_.swapTo(swap_.currentLink()); }

mutation composeMutations(mutation first, mutation second) {
  auto pending = std::make_shared<std::atomic<bool>>(true);
  auto first_undo = [pending, undo = std::move(first.undo)]() -> base::Status {
    if (!pending->exchange(false) || !undo) return base::Ok();
    return undo();
  };
  auto apply = [first_apply = std::move(first.apply), second_apply = second.apply,
                first_undo]() -> base::Status {
    if (auto applied = first_apply(); !applied) return applied;
    auto applied = second_apply();
    if (applied) return base::Ok();
    auto undone = first_undo();
    if (undone) return applied;
    return base::Fail(base::Errorf("{} (rolling the previous step back failed too: {})",
                                   applied.error(), undone.error().message()));
  };
  auto undo = [second_undo = std::move(second.undo), first_undo]() -> base::Status {
    std::vector<base::Error> errors;
    if (second_undo) {
      if (auto undone = second_undo(); !undone) errors.push_back(undone.error());
    }
    if (auto undone = first_undo(); !undone) errors.push_back(undone.error());
    return joined(std::move(errors));
  };
  return {.apply = std::move(apply), .undo = std::move(undo)};
}

}  // namespace trelm::supervisor::detail
