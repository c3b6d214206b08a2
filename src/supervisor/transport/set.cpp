/*
 * Rebuilds the main slot and, when present, the UDP slot as one unit. Each candidate is prepared
 * on its own thread, all are checked again once the slowest is done, and then they are committed
 * to their slots, published in one call and the old tunnels stopped. A failure or cancellation
 * before the commits aborts the candidates that were made and publishes nothing. Recover and Stop
 * both go through the generation shared with the swappers.
 */
#include "supervisor/transport/set.h"

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace trelm::supervisor::detail {

namespace {

struct preparedTransportResult {
  std::string link;
  transportCandidate candidate;
  std::optional<base::Error> err;
};

preparedTransportResult prepareSlot(const transportSetSlot& slot, const base::Context& ctx,
                                    const std::string& recovery_id) {
  // The link is read once and kept with the result, so the commit records the link the candidate
  // was really built for.
  preparedTransportResult result{.link = slot.link()};
  auto candidate = slot.prepare(ctx, result.link, recovery_id + "-" + slot.name);
  if (candidate) {
    result.candidate = std::move(*candidate);
  } else {
    result.err = candidate.error();
  }
  return result;
}

// A candidate that was made is still healthy at the moment of publication.
void checkCandidate(preparedTransportResult& result) {
  if (result.err) return;
  if (!result.candidate) {
    result.err = base::Error("candidate was not created");
  } else if (!result.candidate->Healthy()) {
    result.err = base::Error("candidate became unhealthy before commit");
  }
}

base::Error setError(const std::string& slot, const base::Error& cause) {
  base::Error err = base::Errorf("{} transport recovery failed: {}", slot, cause);
  err.WithDetail(transportSetError{.Slot = slot});
  return err;
}

}  // namespace

liveTransportSet::liveTransportSet(std::shared_ptr<transportGeneration> generation,
                                   transportSetSlot main, std::optional<transportSetSlot> udp,
                                   publishTransports publish)
    : generation_(std::move(generation)),
      main_(std::move(main)),
      udp_(std::move(udp)),
      publish_(std::move(publish)) {}

base::Status liveTransportSet::Recover(const base::Context& ctx) {
  return generation_->run([&] { return RecoverLocked(ctx); });
}

base::Status liveTransportSet::RecoverLocked(const base::Context& ctx) {
  // Checked inside the generation's run because the context may have ended while waiting to get
  // in.
  if (auto done = ctx.Err()) return base::Fail(*done);
  std::string recovery_id = fmt::format("recovery-{}", ++sequence_);
  std::vector<const transportSetSlot*> slots{&main_};
  // Main is index 0 and UDP index 1; the publish call and the order of reported errors rely on
  // this.
  if (udp_) slots.push_back(&*udp_);

  std::vector<std::future<preparedTransportResult>> pending;
  for (const transportSetSlot* slot : slots) {
    // The references stay valid because every future is waited for before this function's locals
    // go.
    pending.push_back(std::async(std::launch::async, prepareSlot, std::cref(*slot),
                                 std::cref(ctx), std::cref(recovery_id)));
  }
  std::vector<preparedTransportResult> results;
  // Collects every result before judging any: a candidate still being prepared could not be
  // aborted.
  for (auto& result : pending) results.push_back(result.get());
  for (auto& result : results) checkCandidate(result);

  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const auto& result) { return result.err.has_value(); });
  if (ctx.Done() || failed) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // A failed prepare left no candidate here; one that turned unhealthy afterwards did.
      if (results[i].candidate) slots[i]->abort(results[i].candidate);
    }
    // Cancellation is reported ahead of slot errors, which it may itself have caused.
    if (auto done = ctx.Err()) return base::Fail(*done);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (results[i].err) return base::Fail(setError(slots[i]->name, *results[i].err));
    }
  }

  // No failure is returned from here on. A commit changes only the slot and hands back the old
  // tunnel still running.
  std::vector<transportSlotCommit> commits;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    commits.push_back(slots[i]->commit(results[i].candidate, results[i].link));
  }
  publish_(commits[0].transport, commits.size() > 1 ? commits[1].transport : nullptr);
  for (const auto& done : commits) {
    if (done.afterPublication) done.afterPublication();
  }
  // Stopped last, when the dialer and any follow-up step have already moved to the new tunnels.
  for (const auto& done : commits) {
    if (done.retired) done.retired->Stop();
  }
  return base::Ok();
}

void liveTransportSet::Stop() {
  generation_->stop([this] {
    if (udp_) udp_->stop();
    main_.stop();
  });
}

std::shared_ptr<liveTransportSet> newLiveTransportSet(transportSwapper& main,
                                                      transportSwapper* udp,
                                                      dialer::Dialer& d) {
  std::optional<transportSetSlot> udp_slot;
  if (udp) udp_slot = udp->slot();
  // The slots' functions refer to the swappers and the publisher to the dialer, none of them
  // owned, so all must outlive the set.
  return std::make_shared<liveTransportSet>(
      main.generation(), main.slot(), std::move(udp_slot),
      [&d](std::shared_ptr<const dialer::Transport> main_transport,
           std::shared_ptr<const dialer::Transport> udp_transport) {
        d.SetTransportGeneration(std::move(main_transport), std::move(udp_transport));
      });
}

}  // namespace trelm::supervisor::detail
