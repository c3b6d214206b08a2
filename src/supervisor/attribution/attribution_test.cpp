/*
 * Exercises the owner lookup, the traffic recorder and the fan-out tracker with made-up socket
 * tables, a scripted source and a manual clock. The AppTrafficTest cases pass a tick of zero, so
 * no resolver thread exists and owners arrive through Snapshot alone. The last two tests run the
 * real resolver threads and step them by advancing the clock and polling the source's call count.
 */
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/socket_list.h"
#include "supervisor/attribution/app_fanout.h"
#include "supervisor/attribution/app_source.h"
#include "supervisor/attribution/app_traffic.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;
using appattr::Owner;
using appattr::OwnersByPort;
using appattr::PortKey;

// One socket list holding (local port, epid, last pid) sockets in the kernel's layout.
std::vector<std::uint8_t> SocketList(
    const std::vector<std::tuple<std::uint16_t, std::int32_t, std::int32_t>>& sockets) {
  // The list opens with a 24-byte header that begins with its own length. Everything not set
  // explicitly stays zero.
  std::vector<std::uint8_t> out(24, 0);
  out[0] = 24;
  for (const auto& [port, epid, last] : sockets) {
    std::size_t at = out.size();
    // A socket takes 184 bytes, a block of 104 and one of 80, each starting with its own length.
    // Two sockets therefore give 24 + 2 * 184 = 392 bytes.
    out.resize(at + 104 + 80);
    const std::uint32_t inp_head[2] = {104, 0x10};
    std::memcpy(&out[at], inp_head, 8);
    // The port is written high byte first, whatever the host's order: 1000 becomes 3 and 232. The
    // pids below are copied in host order.
    out[at + 18] = port >> 8;
    out[at + 19] = port & 0xff;
    at += 104;
    const std::uint32_t so_head[2] = {80, 0x1};
    std::memcpy(&out[at], so_head, 8);
    std::memcpy(&out[at + 68], &last, 4);
    std::memcpy(&out[at + 72], &epid, 4);
  }
  return out;
}

TEST(DarwinAppSource, OwnerChoiceAndKeys) {
  int alive_calls = 0;
  KernelReaders readers{
      [](std::string_view list) -> base::Result<std::vector<std::uint8_t>> {
        if (list == platform::kTcpSocketList) {
          return SocketList({{1000, 0, 10},    // no effective owner: the last user
                             {1001, 99, 10},   // effective owner exited: the last user
                             {1002, 98, 97},   // both gone
                             {1003, 20, 10},   // effective owner, whose path is unreadable
                             {1004, 30, 0}});  // another user's process counts as alive
        }
        return SocketList({{1000, 30, 0}});
      },
      [&](std::int32_t pid) {
        ++alive_calls;
        return pid == 10 || pid == 20 || pid == 30;
      },
      [](std::int32_t pid) -> base::Result<std::string> {
        using namespace std::string_literals;
        // The s suffix keeps the zero bytes inside the literal; a plain C string would end at the
        // first of them.
        if (pid == 10) return "\1\0\0\0/Applications/Mail.app/Contents/MacOS/Mail\0Mail\0"s;
        if (pid == 30) return "\1\0\0\0/usr/sbin/other\0"s;
        // Nothing follows the four leading bytes, so no path comes out and port 1003 is missing
        // from the result.
        if (pid == 20) return "\1\0\0\0"s;
        return base::Fail(base::Error("no such process"));
      }};
  auto owners = DarwinAppSource(readers).OwnersByPort();
  ASSERT_TRUE(owners) << owners.error().message();
  const Owner mail{"Mail", "/Applications/Mail.app/Contents/MacOS/Mail"};
  const Owner other{"other", "/usr/sbin/other"};
  // Port 1000 appears twice with different owners because the protocol is part of the key.
  EXPECT_EQ(*owners, (OwnersByPort{{{1000, false}, mail},
                                   {{1001, false}, mail},
                                   {{1004, false}, other},
                                   {{1000, true}, other}}));
  // The distinct pids are 10, 99, 98, 97, 20 and 30, which makes six although 10 and 30 belong to
  // several sockets.
  EXPECT_EQ(alive_calls, 6) << "each pid is probed once per call";

  readers.socket_list = [](std::string_view list) -> base::Result<std::vector<std::uint8_t>> {
    // This failure is not reached: TCP is read first, and its 30 zero bytes already fail to parse.
    if (list == platform::kUdpSocketList) return base::Fail(base::Error("boom"));
    return std::vector<std::uint8_t>(30, 0);
  };
  EXPECT_EQ(DarwinAppSource(readers).OwnersByPort().error().message(),
            "parse net.inet.tcp.pcblist_n: pcblist header length 0 out of range");
  readers.socket_list = [](std::string_view) -> base::Result<std::vector<std::uint8_t>> {
    return base::Fail(base::Error("boom"));
  };
  EXPECT_EQ(DarwinAppSource(readers).OwnersByPort().error().message(),
            "read net.inet.tcp.pcblist_n: boom");
}

// The mutex lets a test change the answers while a resolver thread reads them. Failed lookups
// count as calls too, and the step helpers watch that number to see that a tick reached the
// source.
class FakeSource final : public AppSource {
 public:
  base::Result<appattr::OwnersByPort> OwnersByPort() const override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (failure_) return base::Fail(base::Error(*failure_));
    return owners_;
  }
  void Set(PortKey key, Owner owner) {
    std::lock_guard lock(mu_);
    owners_[key] = std::move(owner);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    owners_.clear();
  }
  void SetFailure(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  appattr::OwnersByPort owners_;
  std::optional<std::string> failure_;
  mutable int calls_ = 0;
};

// The result points into the snapshot, so it must not be used after that snapshot is reassigned or
// gone. It is null when the path or the application is missing.
const appattr::AppRow* Row(const AppTrafficSnapshot& snap, std::string_view path,
                           std::string_view app) {
  for (const auto& group : snap.Report.Groups) {
    if (group.Path != path) continue;
    for (const auto& row : group.Rows) {
      if (row.App == app) return &row;
    }
  }
  return nullptr;
}

std::int64_t Conns(const AppTrafficSnapshot& snap) {
  std::int64_t total = 0;
  for (const auto& group : snap.Report.Groups) {
    for (const auto& row : group.Rows) total += row.Conns;
  }
  return total;
}

// Without a resolver task (tick 0), so every step is driven by the test.
class AppTrafficTest : public testing::Test {
 protected:
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
  base::ManualClock clock_;
  // Declared last because it keeps a reference to clock_, which must be built before it and
  // destroyed after it.
  AppTraffic traffic_{src_, clock_, 0ns};
};

TEST_F(AppTrafficTest, UnsubscribedKeepsOnlyTheOpenConnections) {
  EXPECT_EQ(traffic_.Record(1000, false, "tunnel", "user_proxy", "", "a.test"), 1u);
  EXPECT_EQ(traffic_.Record(1001, false, "direct", "china_domain", "", "b.test"), 2u);
  traffic_.AddUp(1000, false, 500);  // nobody subscribes: not counted
  traffic_.ConnClosed(2);
  // The repeated close must change nothing.
  traffic_.ConnClosed(2);
  EXPECT_FALSE(traffic_.Snapshot().Subscribed);
  traffic_.Subscribe();
  // Set after the subscription: the name still shows up, because Snapshot does its own lookup.
  src_->Set({1000, false}, {"Mail", "/Applications/Mail.app/Contents/MacOS/Mail"});
  const auto snap = traffic_.Snapshot();
  ASSERT_TRUE(snap.Subscribed);
  // Only the first connection was still open when the subscription seeded the ring.
  EXPECT_EQ(Conns(snap), 1);
  const auto* row = Row(snap, "tunnel", "Mail");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->BytesUp, 0);
  EXPECT_EQ(row->Dests, std::vector<std::string>{"a.test"});
}

TEST_F(AppTrafficTest, BytesPerPortAndProtocol) {
  traffic_.Subscribe();
  src_->Set({2000, false}, {"Tcp", "/usr/bin/tcp"});
  src_->Set({2000, true}, {"Udp", "/usr/bin/udp"});
  traffic_.Record(2000, false, "tunnel", "s", "", "t.test");
  traffic_.Record(2000, true, "direct", "s", "", "u.test");
  traffic_.AddUp(2000, false, 100);
  traffic_.AddDown(2000, false, 1000);
  traffic_.AddUp(2000, true, 7);
  // Zero and negative amounts are ignored, so the UDP total stays 7 instead of falling to 2.
  traffic_.AddUp(2000, true, 0);
  traffic_.AddUp(2000, true, -5);
  auto snap = traffic_.Snapshot();
  ASSERT_NE(Row(snap, "tunnel", "Tcp"), nullptr);
  EXPECT_EQ(Row(snap, "tunnel", "Tcp")->BytesDown, 1000);
  EXPECT_EQ(Row(snap, "direct", "Udp")->BytesUp, 7);
  // A new TCP connection on the port starts afresh; a new UDP flow adds up.
  traffic_.Record(2000, false, "tunnel", "s", "", "t.test");
  traffic_.Record(2000, true, "direct", "s", "", "u.test");
  snap = traffic_.Snapshot();
  EXPECT_EQ(Row(snap, "tunnel", "Tcp")->BytesDown, 0);
  // Both TCP records are still in the window, so two connections are counted although the bytes
  // began again.
  EXPECT_EQ(Row(snap, "tunnel", "Tcp")->Conns, 2);
  EXPECT_EQ(Row(snap, "direct", "Udp")->BytesUp, 7);
}

TEST_F(AppTrafficTest, SubscriptionLapsesAfterThirtySeconds) {
  traffic_.Subscribe();
  traffic_.Record(3000, false, "blocked", "user_block", "x", "x.test");
  clock_.Advance(29s);
  EXPECT_TRUE(traffic_.Snapshot().Subscribed);
  // Now exactly 30 s have passed, and the deadline itself counts as lapsed. The snapshot at 29 s
  // did not extend the subscription.
  clock_.Advance(1s);
  const auto lapsed = traffic_.Snapshot();
  EXPECT_FALSE(lapsed.Subscribed);
  // A lapsed report still has its three groups, all without connections.
  EXPECT_EQ(lapsed.Report.Groups.size(), 3u);
  EXPECT_EQ(Conns(lapsed), 0);
  // A new subscription starts from the connections open then.
  traffic_.Subscribe();
  // The connection on port 3000 was never closed, so it is seeded again.
  EXPECT_EQ(Conns(traffic_.Snapshot()), 1);
}

TEST_F(AppTrafficTest, RingSizesAndRetention) {
  traffic_.Subscribe();
  // Each connection is closed at once, so the count rests on the ring alone: 4097 records in 4096
  // slots lose one.
  for (int i = 0; i < 4097; ++i) traffic_.ConnClosed(traffic_.Record(1, false, "tunnel", "s", "", "d"));
  EXPECT_EQ(Conns(traffic_.Snapshot()), 4096) << "the oldest record is overwritten";
  traffic_.SubscribeWindow(600s);
  for (int i = 0; i < 5000; ++i) traffic_.ConnClosed(traffic_.Record(1, false, "tunnel", "s", "", "d"));
  // The 4096 kept records and 5000 new ones make 9096, well below the enlarged ring's 40960 slots.
  EXPECT_EQ(Conns(traffic_.SnapshotWindow(600s)), 9096) << "the ring grew and kept its records";
  traffic_.Subscribe();
  EXPECT_EQ(Conns(traffic_.SnapshotWindow(600s)), 9096) << "a short subscription keeps the large ring";
}

TEST_F(AppTrafficTest, OpenConnectionsOutliveTheWindow) {
  traffic_.Subscribe();
  const auto open = traffic_.Record(4000, false, "tunnel", "s", "", "open.test");
  traffic_.ConnClosed(traffic_.Record(4001, false, "tunnel", "s", "", "closed.test"));
  // Each round renews the subscription one second before it ends. After 290 s both records are too
  // old, and only the open connection's record is kept.
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(29s);
    traffic_.Subscribe();
  }
  auto snap = traffic_.Snapshot();
  EXPECT_EQ(Conns(snap), 1);
  // The source knows no owner for the port, so the row has an empty application name.
  ASSERT_NE(Row(snap, "tunnel", ""), nullptr);
  EXPECT_EQ(Row(snap, "tunnel", "")->Dests, std::vector<std::string>{"open.test"});
  traffic_.ConnClosed(open);
  // Closing the connection ends its exception, so the trim in this snapshot drops the aged record.
  EXPECT_EQ(Conns(traffic_.Snapshot()), 0);
}

TEST_F(AppTrafficTest, SourceFailureIsReported) {
  traffic_.Subscribe();
  src_->SetFailure("read net.inet.tcp.pcblist_n: denied");
  const auto snap = traffic_.Snapshot();
  // Still subscribed, so a caller can tell a failing source from a lapsed subscription.
  EXPECT_TRUE(snap.Subscribed);
  ASSERT_TRUE(snap.Error);
  EXPECT_EQ(snap.Error->message(), "read net.inet.tcp.pcblist_n: denied");
  EXPECT_TRUE(snap.Report.Groups.empty());
}

// Polls in real time, at most 5 s: the resolver tasks run on their own threads.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  // Checked once more after the last sleep, so done must bear being called repeatedly.
  return done();
}

TEST(AppTrafficResolver, KeepsOwnersOfClosedPortsAndMeasuresRates) {
  auto src = std::make_shared<FakeSource>();
  base::ManualClock clock;
  AppTraffic traffic(src, clock);
  traffic.Subscribe();
  src->Set({5000, false}, {"Short", "/usr/bin/short"});
  traffic.ConnClosed(traffic.Record(5000, false, "direct", "s", "", "s.test"));
  traffic.AddUp(5000, false, 4000);
  const auto tick = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int before = src->calls();
      ASSERT_TRUE(clock.WaitForPending(1));
      clock.Advance(250ms);
      // A tick with owners pending asks the source once.
      (void)Eventually([&] { return src->calls() > before; });
    }
  };
  // This tick stores the rate baseline, with port 5000 at 4000 bytes, and looks up the owner.
  tick(1);
  src->Clear();  // the socket is gone; the record keeps the owner it was given
  auto snap = traffic.Snapshot();
  ASSERT_NE(Row(snap, "direct", "Short"), nullptr);
  EXPECT_FALSE(Row(snap, "direct", "Short")->BytesUpRate.has_value()) << "no rate sample yet";
  traffic.Record(5001, false, "direct", "s", "", "r.test");  // keeps the resolver asking
  traffic.AddUp(5000, false, 1000);
  // Eight ticks of 250 ms make exactly the two-second sample interval, which is enough since only
  // a shorter time is refused.
  tick(8);  // two seconds after the first sample
  snap = traffic.Snapshot();
  ASSERT_NE(Row(snap, "direct", "Short"), nullptr);
  ASSERT_TRUE(Row(snap, "direct", "Short")->BytesUpRate.has_value());
  // The count went from 4000 to 5000 bytes in two seconds, hence 500 per second.
  EXPECT_DOUBLE_EQ(*Row(snap, "direct", "Short")->BytesUpRate, 500.0);
}

TEST(AppFanoutTracker, ResolvesRetriesAndDrops) {
  auto src = std::make_shared<FakeSource>();
  base::ManualClock clock;
  const std::int64_t hour = appattr::FanoutHour(clock.Now());
  AppFanout fanout(src, nullptr, clock);
  fanout.Note({6000, false}, "late.test");
  fanout.Note({6001, false}, "never.test");
  fanout.Note({6002, false}, "");  // never queued
  const auto step = [&] {
    const int before = src->calls();
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(250ms);
    // Unlike in the test above, this must succeed, because something is queued at each step.
    ASSERT_TRUE(Eventually([&] { return src->calls() > before; }));
  };
  // After one second both entries are still ownerless and younger than two seconds, so both are
  // queued again.
  for (int i = 0; i < 4; ++i) step();
  src->Set({6000, false}, {"Late", "/usr/bin/late"});
  // The first of these steps resolves port 6000. At the last one the other entry is exactly 2 s
  // old, and only younger entries are retried.
  for (int i = 0; i < 4; ++i) step();  // at 2 s the unowned one is dropped
  // This owner comes too late: the entry has left the queue, so the name does not appear in the
  // counts.
  src->Set({6001, false}, {"Never", "/usr/bin/never"});
  fanout.Note({6000, false}, "late.test");  // the same destination counts once
  step();
  EXPECT_EQ(fanout.Counts(), (std::vector<appattr::FanoutCount>{{"Late", "Late", true, hour, 1}}));
}

}  // namespace
}  // namespace trelm::supervisor
