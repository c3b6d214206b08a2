// The Core's per-application traffic recorder. The dialer tells it about every connection
// and the engine about every relayed write; while somebody subscribes it keeps a ring of
// connection records and byte counts per local port, resolves each record's application
// through the port-owner source and turns the report window into the applications report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appattr/traffic.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "dialer/interfaces.h"
#include "supervisor/attribution/app_fanout.h"
#include "supervisor/attribution/app_source.h"
#include "tun/engine.h"

namespace trelm::dialer {
class Dialer;
}

namespace trelm::supervisor {

inline constexpr std::size_t kAppTrafficMaxRecords = 4096;
inline constexpr std::size_t kAppTrafficMaxRecordsAppsWindow = 40960;
inline constexpr auto kAppTrafficTTL = std::chrono::seconds(30);
inline constexpr auto kAppResolveInterval = std::chrono::milliseconds(250);
inline constexpr auto kRateSampleInterval = std::chrono::seconds(2);

// What the apps route replies with.
struct AppTrafficSnapshot {
  appattr::Report Report;
  bool Subscribed = false;
  std::optional<base::Error> Error;  // the port-owner source's failure
};

class AppTraffic final : public dialer::AppRecorder, public tun::ByteAttributor {
 public:
  // A tick of 0 or less never starts the resolver.
  AppTraffic(std::shared_ptr<const AppSource> src, base::Clock& clock,
             std::chrono::nanoseconds resolve_interval = kAppResolveInterval);
  ~AppTraffic() override;
  AppTraffic(const AppTraffic&) = delete;
  AppTraffic& operator=(const AppTraffic&) = delete;

  // Set once before the data path starts.
  void AttachFanout(std::shared_ptr<AppFanout> fanout) { fanout_ = std::move(fanout); }
  const std::shared_ptr<AppFanout>& Fanout() const { return fanout_; }

  std::uint64_t Record(std::uint16_t src_port, bool udp, std::string_view path,
                       std::string_view source, std::string_view rule,
                       std::string_view destination) override;
  void ConnClosed(std::uint64_t id) override;
  void AddUp(std::uint16_t src_port, bool udp, std::int64_t n) override;
  void AddDown(std::uint16_t src_port, bool udp, std::int64_t n) override;

  // Starts or extends a subscription for 30 s; a window of exactly 600 s keeps records for
  // the long window and enlarges the ring.
  void SubscribeWindow(std::chrono::nanoseconds window);
  void Subscribe() { SubscribeWindow(appattr::ReportWindow); }
  AppTrafficSnapshot SnapshotWindow(std::chrono::nanoseconds window);
  AppTrafficSnapshot Snapshot() { return SnapshotWindow(appattr::ReportWindow); }

 private:
  struct BufferedRecord {
    appattr::ConnRecord rec;
    std::uint64_t seq = 0;
    std::uint64_t flow = 0;
  };
  struct LiveConn {
    appattr::PortKey key;
    std::string path, source, rule, dest;
  };
  struct PendingResolve {
    std::uint64_t seq;
    appattr::PortKey key;
  };
  struct Selection {
    std::vector<BufferedRecord> kept;  // oldest first
    std::set<appattr::PortKey> alive;
  };

  void AddBytes(std::map<appattr::PortKey, std::int64_t> AppTraffic::*counts,
                appattr::PortKey key, std::int64_t n);
  bool ExpiredLocked(base::TimePoint now);
  void AppendRecordLocked(appattr::ConnRecord rec, std::uint64_t flow, base::TimePoint now);
  void SeedFromLiveLocked(base::TimePoint now);
  void GrowLocked();
  std::chrono::nanoseconds RetentionLocked(base::TimePoint now) const;
  std::vector<BufferedRecord> OrderedLocked() const;
  Selection SelectInWindowLocked(const std::vector<BufferedRecord>& ordered, base::TimePoint now,
                                 std::chrono::nanoseconds window) const;
  void TrimLocked(base::TimePoint now);
  std::vector<appattr::ConnRecord> WindowedRecordsLocked(base::TimePoint now,
                                                         std::chrono::nanoseconds window) const;
  std::vector<PendingResolve> PendingResolvesLocked() const;
  void ApplyOwnersLocked(const std::vector<PendingResolve>& pending,
                         const appattr::OwnersByPort& owners);
  void SampleRatesLocked(base::TimePoint now);
  void StartResolverLocked();
  void RunResolver();
  // One resolution step; false when the subscription lapsed and the task is to end.
  bool ResolveOnce();

  const std::shared_ptr<const AppSource> src_;
  base::Clock& clock_;
  const std::chrono::nanoseconds resolve_interval_;
  const base::CancelableContext life_;
  std::shared_ptr<AppFanout> fanout_;
  std::atomic<bool> active_{false};

  std::mutex mu_;  // guards everything below
  bool subscribed_ = false;  // the ring and byte maps exist
  base::TimePoint expires_{};
  base::TimePoint apps_window_until_{};
  std::vector<BufferedRecord> ring_;
  std::uint64_t seq_ = 0;
  std::size_t next_ = 0;
  bool wrapped_ = false;
  bool resolver_running_ = false;
  base::Thread resolver_;
  std::map<appattr::PortKey, std::int64_t> bytes_up_, bytes_dn_;
  std::map<std::uint64_t, LiveConn> live_;
  std::uint64_t flow_seq_ = 0;
  std::map<appattr::PortKey, std::int64_t> live_by_port_;
  std::map<appattr::PortKey, std::int64_t> rate_base_up_, rate_base_dn_;
  std::optional<base::TimePoint> rate_base_at_;
  appattr::PortRates rate_up_, rate_dn_;
  bool rate_ready_ = false;
};

// A recorder with the live port-owner source and the real clock, with its fan-out tracker
// (same source, the live Info.plist reader) attached.
std::shared_ptr<AppTraffic> NewCoreAppTraffic();

// Makes the recorder the dialer's application recorder; returns the engine's
// byte-attribution option for it. The recorder must outlive the engine.
tun::Option WireAppAttribution(dialer::Dialer& dialer, const std::shared_ptr<AppTraffic>& traffic);

}  // namespace trelm::supervisor
