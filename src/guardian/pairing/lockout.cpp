/*
 * Counts burns per source and turns the third recent one into a lock-out. Burn trims old burns,
 * records the new one and sets the end time that Locked compares with. Nothing here takes a mutex,
 * so Pairing calls it under its own.
 */
#include "guardian/pairing/lockout.h"

#include <algorithm>
#include <iterator>

namespace trelm::guardian {
namespace {

using TimePoint = PairLockout::TimePoint;

void DropOld(std::vector<TimePoint>& burns, TimePoint now) {
  std::erase_if(burns, [&](TimePoint t) { return now - t >= kPairBurnWindow; });
}

}  // namespace

bool PairLockout::Locked(const std::string& source, TimePoint now) const {
  auto it = sources_.find(source);
  return it != sources_.end() && now < it->second.locked_until;
}

void PairLockout::Prune(TimePoint now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    DropOld(it->second.burns, now);
    const bool stale = it->second.burns.empty() && now >= it->second.locked_until;
    it = stale ? sources_.erase(it) : std::next(it);
  }
  // Leaves at most 63 records, so the one Burn then adds makes 64.
  while (sources_.size() >= kPairSourcesKept) {
    // The source whose lock-out ends first (an unlocked one before any locked one), and among
    // those the one whose last burn is oldest.
    auto oldest = std::min_element(sources_.begin(), sources_.end(), [](auto& a, auto& b) {
      const auto key = [](const Record& r) {
        return std::pair(r.locked_until, r.burns.empty() ? TimePoint{} : r.burns.back());
      };
      return key(a.second) < key(b.second);
    });
    sources_.erase(oldest);
  }
}

std::optional<TimePoint> PairLockout::Burn(const std::string& source, TimePoint now) {
  if (!sources_.contains(source)) Prune(now);
  Record& record = sources_[source];
  DropOld(record.burns, now);
  record.burns.push_back(now);
  // Burns at minutes 0, 4 and 9 lock until 19; with the third at 10 the first has just dropped
  // out, leaving two.
  if (record.burns.size() < kPairBurnsToLock) return std::nullopt;
  // Cleared so that the next lock-out takes three new burns.
  record.burns.clear();
  record.locked_until = now + kPairLockout;
  return record.locked_until;
}

}  // namespace trelm::guardian
