/*
 * Tracks open connections at all times, but fills the record ring and the byte counts only during
 * a subscription. SubscribeWindow seeds the ring from the open connections, sets the expiry and
 * starts the resolver, which on its ticks trims old records, samples rates and looks up missing
 * owners. SnapshotWindow copies the state under mu_, asks the source without the lock and
 * aggregates the copy. No timer ends a subscription: the first ExpiredLocked call after the
 * deadline clears the state.
 */
#include "supervisor/attribution/app_traffic.h"

#include <algorithm>
#include <exception>
#include <tuple>

#include "base/log.h"
#include "dialer/dialer.h"
#include "sockaudit/sockaudit.h"

namespace trelm::supervisor {

using appattr::ConnRecord;
using appattr::PortKey;

AppTraffic::AppTraffic(std::shared_ptr<const AppSource> src, base::Clock& clock,
                       std::chrono::nanoseconds resolve_interval)
    : src_(std::move(src)),
      clock_(clock),
      resolve_interval_(resolve_interval),
      life_(base::WithCancel(base::Context::Background(clock))) {}

AppTraffic::~AppTraffic() {
  // Cancelling first makes the resolver's wait end. The join below happens without mu_, which the
  // task needs in order to finish.
  life_.cancel();
  base::Thread resolver;
  {
    std::lock_guard lock(mu_);
    resolver = std::move(resolver_);
  }
  if (resolver.Joinable()) resolver.Join();
}

std::uint64_t AppTraffic::Record(std::uint16_t src_port, bool udp, std::string_view path,
                                 std::string_view source, std::string_view rule,
                                 std::string_view destination) {
  const PortKey key{src_port, udp};
  // The tracker hears of connections whether or not anybody subscribes. It is called before mu_ is
  // taken, so its own lock is never nested inside this one.
  if (fanout_) fanout_->Note(key, destination);
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++flow_seq_;
  // Stored before the expiry check, because a later subscription seeds its ring from the
  // connections recorded while nobody was listening.
  live_[id] = {key, std::string(path), std::string(source), std::string(rule),
               std::string(destination)};
  ++live_by_port_[key];
  const base::TimePoint now = clock_.Now();
  if (ExpiredLocked(now)) return id;
  // A new TCP connection on a port starts its count afresh; UDP flows of a port add up.
  if (!udp) {
    bytes_up_.erase(key);
    bytes_dn_.erase(key);
  }
  ConnRecord rec;
  rec.SrcPort = src_port;
  rec.UDP = udp;
  rec.Path = std::string(path);
  rec.Source = std::string(source);
  rec.Rule = std::string(rule);
  rec.Dest = std::string(destination);
  AppendRecordLocked(std::move(rec), id, now);
  return id;
}

void AppTraffic::ConnClosed(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const auto found = live_.find(id);
  // A second close of the same id stops here; otherwise it would lower the count of another
  // connection on that port.
  if (found == live_.end()) return;
  const auto count = live_by_port_.find(found->second.key);
  // Entries vanish at zero, so that TrimLocked can read mere presence in the map as an open
  // connection on the port.
  if (count != live_by_port_.end() && --count->second <= 0) live_by_port_.erase(count);
  live_.erase(found);
}

void AppTraffic::AddUp(std::uint16_t src_port, bool udp, std::int64_t n) {
  AddBytes(&AppTraffic::bytes_up_, {src_port, udp}, n);
}

void AppTraffic::AddDown(std::uint16_t src_port, bool udp, std::int64_t n) {
  AddBytes(&AppTraffic::bytes_dn_, {src_port, udp}, n);
}

void AppTraffic::AddBytes(std::map<PortKey, std::int64_t> AppTraffic::*counts, PortKey key,
                          std::int64_t n) {
  // The relaxed read spares the data path the lock while nobody subscribes. It is only a hint:
  // ExpiredLocked decides again under mu_.
  if (!active_.load(std::memory_order_relaxed) || n <= 0) return;
  std::lock_guard lock(mu_);
  if (ExpiredLocked(clock_.Now())) return;
  (this->*counts)[key] += n;
}

// This is more than a test: the first call at or after expires_ ends the subscription and empties
// the ring, the counts and the rates. The open connections stay for the next seeding, and seq_ and
// flow_seq_ run on, so numbers are not used twice. The deadline itself counts as lapsed: a
// subscription made at 0 s holds at 29 s and is gone at 30 s.
bool AppTraffic::ExpiredLocked(base::TimePoint now) {
  if (!subscribed_) return true;
  if (now < expires_) return false;
  active_ = false;
  subscribed_ = false;
  ring_ = {};
  next_ = 0;
  wrapped_ = false;
  apps_window_until_ = {};
  bytes_up_.clear();
  bytes_dn_.clear();
  rate_base_up_.clear();
  rate_base_dn_.clear();
  rate_base_at_.reset();
  rate_up_.clear();
  rate_dn_.clear();
  rate_ready_ = false;
  return true;
}

// Needs a ring that already has its slots, which holds only while subscribed. next_ is the slot to
// write, so once wrapped_ is set it is also the slot of the oldest record.
void AppTraffic::AppendRecordLocked(ConnRecord rec, std::uint64_t flow, base::TimePoint now) {
  rec.At = now;
  ring_[next_] = {std::move(rec), ++seq_, flow};
  if (++next_ == ring_.size()) {
    next_ = 0;
    wrapped_ = true;
  }
}

void AppTraffic::SubscribeWindow(std::chrono::nanoseconds window) {
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.Now();
  // Called for its effect: a lapsed subscription is cleared here, so the block below builds a
  // fresh one instead of extending old data.
  ExpiredLocked(now);
  if (!subscribed_) {
    ring_.assign(kAppTrafficMaxRecords, {});
    next_ = 0;
    wrapped_ = false;
    bytes_up_.clear();
    bytes_dn_.clear();
    subscribed_ = true;
    SeedFromLiveLocked(now);
  }
  expires_ = now + kAppTrafficTTL;
  if (window == appattr::AppsWindowReportWindow) {
    // A later short subscription moves expires_ but not this limit. With the long window asked for
    // at 0 s and a plain Subscribe at 10 s, the subscription runs to 40 s while the long retention
    // ends at 30 s.
    apps_window_until_ = expires_;
    if (ring_.size() < kAppTrafficMaxRecordsAppsWindow) GrowLocked();
  }
  active_ = true;
  TrimLocked(now);
  StartResolverLocked();
}

// Seeded records carry the time of the subscription, since LiveConn stores no opening time. If
// more connections are open than the ring has slots, the first ones in the sorted order are
// overwritten: 5000 of them in 4096 slots lose the first 904.
void AppTraffic::SeedFromLiveLocked(base::TimePoint now) {
  std::vector<std::pair<PortKey, std::uint64_t>> order;
  for (const auto& [id, conn] : live_) order.emplace_back(conn.key, id);
  // TCP before UDP, then port, then id: PortKey orders by port first, so compare by hand.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tuple(a.first.UDP, a.first.Port, a.second) <
           std::tuple(b.first.UDP, b.first.Port, b.second);
  });
  for (const auto& [key, id] : order) {
    const LiveConn& conn = live_.at(id);
    ConnRecord rec;
    rec.SrcPort = key.Port;
    rec.UDP = key.UDP;
    rec.Path = conn.path;
    rec.Source = conn.source;
    rec.Rule = conn.rule;
    rec.Dest = conn.dest;
    AppendRecordLocked(std::move(rec), id, now);
  }
}

void AppTraffic::GrowLocked() {
  // The ring is put in order before it grows. Enlarging a wrapped ring in place would leave the
  // new empty slots between older and newer records, and next_ would still point at the oldest
  // one.
  std::vector<BufferedRecord> ordered = OrderedLocked();
  next_ = ordered.size();
  wrapped_ = false;
  ordered.resize(kAppTrafficMaxRecordsAppsWindow);
  ring_ = std::move(ordered);
}

std::chrono::nanoseconds AppTraffic::RetentionLocked(base::TimePoint now) const {
  if (now < apps_window_until_) return appattr::AppsWindowReportWindow;
  return appattr::ReportWindow;
}

std::vector<AppTraffic::BufferedRecord> AppTraffic::OrderedLocked() const {
  std::vector<BufferedRecord> out;
  // In a wrapped ring of four slots with next_ at 1, the order read is 1, 2, 3, 0. Without a wrap,
  // the slots from next_ on are unused and stay out.
  if (wrapped_) out.insert(out.end(), ring_.begin() + next_, ring_.end());
  out.insert(out.end(), ring_.begin(), ring_.begin() + next_);
  return out;
}

AppTraffic::Selection AppTraffic::SelectInWindowLocked(const std::vector<BufferedRecord>& ordered,
                                                       base::TimePoint now,
                                                       std::chrono::nanoseconds window) const {
  Selection selection;
  std::set<std::uint64_t> excepted;
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    bool keep = appattr::InWindow(it->rec, now, window);
    // The newest record of a connection that is still open survives its age.
    if (!keep && live_.contains(it->flow) && excepted.insert(it->flow).second) keep = true;
    if (!keep) continue;
    // TrimLocked uses these ports to decide which byte counts may stay.
    selection.alive.insert(it->rec.Key());
    selection.kept.push_back(*it);
  }
  std::reverse(selection.kept.begin(), selection.kept.end());
  return selection;
}

void AppTraffic::TrimLocked(base::TimePoint now) {
  if (!subscribed_) return;
  const std::size_t count = wrapped_ ? ring_.size() : next_;
  if (count == 0) return;
  const BufferedRecord& oldest = ring_[wrapped_ ? next_ : 0];
  const auto retention = RetentionLocked(now);
  // Records are appended in time order, so if the oldest is inside the window nothing needs to go
  // and the ring is not copied. An aged record of an open connection can sit in front and fail
  // this test; the size comparison below then ends the work when nothing was dropped.
  if (appattr::InWindow(oldest.rec, now, retention)) return;
  Selection selection = SelectInWindowLocked(OrderedLocked(), now, retention);
  if (selection.kept.size() == count) return;
  const std::size_t kept = selection.kept.size();
  std::vector<BufferedRecord> ring = std::move(selection.kept);
  ring.resize(ring_.size());
  ring_ = std::move(ring);
  next_ = kept == ring_.size() ? 0 : kept;
  wrapped_ = kept == ring_.size();
  for (auto* bytes : {&bytes_up_, &bytes_dn_}) {
    // A count also stays while the port has an open connection, even if that connection's record
    // was overwritten in the ring.
    std::erase_if(*bytes, [&](const auto& entry) {
      return !selection.alive.contains(entry.first) && !live_by_port_.contains(entry.first);
    });
  }
}

std::vector<ConnRecord> AppTraffic::WindowedRecordsLocked(base::TimePoint now,
                                                          std::chrono::nanoseconds window) const {
  std::vector<BufferedRecord> buffered = OrderedLocked();
  // Relies on the caller having just run TrimLocked: the ring is already cut to the retention, so
  // only a shorter window needs another pass.
  if (window < RetentionLocked(now)) buffered = SelectInWindowLocked(buffered, now, window).kept;
  std::vector<ConnRecord> out;
  out.reserve(buffered.size());
  for (BufferedRecord& b : buffered) out.push_back(std::move(b.rec));
  return out;
}

std::vector<AppTraffic::PendingResolve> AppTraffic::PendingResolvesLocked() const {
  std::vector<PendingResolve> out;
  const std::size_t count = wrapped_ ? ring_.size() : next_;
  for (std::size_t i = 0; i < count; ++i) {
    if (ring_[i].rec.Owner.Name.empty()) out.push_back({ring_[i].seq, ring_[i].rec.Key()});
  }
  return out;
}

void AppTraffic::ApplyOwnersLocked(const std::vector<PendingResolve>& pending,
                                   const appattr::OwnersByPort& owners) {
  // By sequence number, so records that moved or went since the collection stay right.
  std::map<std::uint64_t, const appattr::Owner*> by_seq;
  for (const PendingResolve& p : pending) {
    const auto owner = owners.find(p.key);
    if (owner != owners.end() && !owner->second.Name.empty()) by_seq[p.seq] = &owner->second;
  }
  if (by_seq.empty()) return;
  for (BufferedRecord& b : ring_) {
    // A name once given is final, so a record keeps its application after the port passes to
    // another process.
    if (!b.rec.Owner.Name.empty()) continue;
    if (const auto found = by_seq.find(b.seq); found != by_seq.end()) b.rec.Owner = *found->second;
  }
}

void AppTraffic::SampleRatesLocked(base::TimePoint now) {
  // The first call only stores a baseline, so rates exist from the second sample on, at least two
  // seconds later. A port at 4000 bytes in the baseline and 5000 two seconds later gets 500 bytes
  // per second.
  if (!rate_base_at_) {
    rate_base_up_ = bytes_up_;
    rate_base_dn_ = bytes_dn_;
    rate_base_at_ = now;
    return;
  }
  const auto elapsed = now - *rate_base_at_;
  if (elapsed < kRateSampleInterval) return;
  rate_up_ = appattr::DiffPortRates(rate_base_up_, bytes_up_, elapsed).value_or(appattr::PortRates{});
  rate_dn_ = appattr::DiffPortRates(rate_base_dn_, bytes_dn_, elapsed).value_or(appattr::PortRates{});
  rate_ready_ = true;
  rate_base_up_ = bytes_up_;
  rate_base_dn_ = bytes_dn_;
  rate_base_at_ = now;
}

void AppTraffic::StartResolverLocked() {
  if (resolver_running_ || resolve_interval_ <= std::chrono::nanoseconds::zero()) return;
  resolver_running_ = true;
  // A task that cleared resolver_running_ only returns afterwards, so this join is short.
  if (resolver_.Joinable()) resolver_.Join();
  resolver_ = base::Thread(base::ThreadName{"app-attribution"}, [this] { RunResolver(); });
}

void AppTraffic::RunResolver() {
  base::Ticker ticker(clock_, resolve_interval_);
  while (ticker.Wait(life_.ctx)) {
    try {
      // ResolveOnce has already cleared resolver_running_ here. The task must not take mu_ again,
      // because a subscriber holding it may be waiting in Join for this task to end.
      if (!ResolveOnce()) return;
    } catch (const std::exception& fault) {
      base::Log(
          "apptraffic: the background attributor panicked (contained; it resumes on the next "
          "tick): {}",
          fault.what());
    }
  }
  std::lock_guard lock(mu_);
  resolver_running_ = false;
}

bool AppTraffic::ResolveOnce() {
  std::vector<PendingResolve> pending;
  {
    std::lock_guard lock(mu_);
    const base::TimePoint now = clock_.Now();
    // Cleared in the same hold as the expiry, so a subscription that comes right after
    // starts a task of its own.
    if (ExpiredLocked(now)) {
      resolver_running_ = false;
      return false;
    }
    // Trimming and sampling come before the check for pending records, so rates keep moving when
    // every record has its owner.
    TrimLocked(now);
    SampleRatesLocked(now);
    pending = PendingResolvesLocked();
  }
  if (pending.empty()) return true;
  const auto owners = src_->OwnersByPort();
  // A failed lookup is dropped here and tried again on the next tick; SnapshotWindow is where the
  // failure reaches the caller.
  if (!owners || owners->empty()) return true;
  std::lock_guard lock(mu_);
  // The subscription may have lapsed during the lookup. If a new one has begun since, its records
  // have higher sequence numbers and the old answers match none of them.
  if (!ExpiredLocked(clock_.Now())) ApplyOwnersLocked(pending, *owners);
  return true;
}

AppTrafficSnapshot AppTraffic::SnapshotWindow(std::chrono::nanoseconds window) {
  appattr::AggregateInput input;
  std::vector<PendingResolve> pending;
  {
    std::lock_guard lock(mu_);
    const base::TimePoint now = clock_.Now();
    if (ExpiredLocked(now)) return {appattr::Aggregate({}), false, std::nullopt};
    TrimLocked(now);
    input.Records = WindowedRecordsLocked(now, window);
    pending = PendingResolvesLocked();
    input.BytesUp = bytes_up_;
    input.BytesDown = bytes_dn_;
    input.RateUp = rate_up_;
    input.RateDown = rate_dn_;
    input.RatesReady = rate_ready_;
  }
  auto owners = src_->OwnersByPort();
  // A failed source gives a report without groups but still says subscribed, which sets it apart
  // from the lapsed case above.
  if (!owners) return {appattr::Report{}, true, owners.error()};
  if (!pending.empty() && !owners->empty()) {
    std::lock_guard lock(mu_);
    // This stores the owners for later snapshots. The records in input were copied earlier, so
    // this report gets its new names through input.Owners.
    if (!ExpiredLocked(clock_.Now())) ApplyOwnersLocked(pending, *owners);
  }
  input.Owners = std::move(*owners);
  return {appattr::Aggregate(input), true, std::nullopt};
}

std::shared_ptr<AppTraffic> NewCoreAppTraffic() {
  auto src = std::make_shared<const DarwinAppSource>();
  auto traffic = std::make_shared<AppTraffic>(src, base::RealClock());
  traffic->AttachFanout(
      std::make_shared<AppFanout>(src, sockaudit::BundleFlags, base::RealClock()));
  return traffic;
}

tun::Option WireAppAttribution(dialer::Dialer& dialer, const std::shared_ptr<AppTraffic>& traffic) {
  dialer.AppRecorder = traffic;
  // The option receives a plain pointer, which does not keep the recorder alive.
  return tun::WithByteAttribution(traffic.get());
}

}  // namespace trelm::supervisor
