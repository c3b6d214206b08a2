/*
 * Tests the status publisher, its digest, the parsing of watch queries, the status route and the
 * public form of the document. The fixture holds a status that tests edit and a publisher that
 * copies it when it computes, so an edit shows only after a stale read, a Poke, a waiter's look or
 * the refresh thread. Publisher time comes from a manual clock that the tests advance. Real-time
 * waits only give other threads a chance to run and bound how long a test waits for them.
 */
#include "guardian/api/status_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "coreapi/public_view.h"
#include "guardian/api/status_route.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using guardianapi::Status;

// A controller whose status the test edits; counts how often it was composed.
class PublisherTest : public ::testing::Test {
 protected:
  // The publisher's compute function. It runs on whichever thread recomputes, be it the test's, a
  // waiter's or the publisher's own, hence the lock. The count tells a cached answer from a
  // composed one.
  Status Compose() {
    std::lock_guard lock(mu_);
    ++computations_;
    return status_;
  }

  // Changes the source only; the published document stays as it was until the next computation.
  void Edit(const std::function<void(Status&)>& edit) {
    std::lock_guard lock(mu_);
    edit(status_);
  }

  int Computations() {
    std::lock_guard lock(mu_);
    return computations_;
  }

  // Runs a wait on its own thread; the clock is moved by the test.
  std::future<PublishedStatus> WaitAsync(std::uint64_t generation, base::Duration timeout,
                                         base::Context ctx = base::Context::Background()) {
    // The future of an async launch blocks in its destructor until the wait has returned, so no
    // waiter outlives the publisher it uses.
    return std::async(std::launch::async, [this, generation, timeout, ctx] {
      return publisher.Wait(ctx, generation, timeout);
    });
  }

  // Advances the manual clock in small steps until the wait returns or `limit` has passed.
  // After a step that fired the waiter's wake-up the clock stays put until the waiter has
  // answered or armed its next wake-up, however slowly its thread runs.
  bool AdvanceUntilReady(std::future<PublishedStatus>& wait, base::Duration limit) {
    // The bound is inclusive, so the clock can move one step past the limit: 4 s in steps of 250
    // ms makes 17 steps, or 4.25 s.
    for (base::Duration moved{}; moved <= limit; moved += kStep) {
      if (wait.wait_for(20ms) == std::future_status::ready) return true;
      clock.Advance(kStep);
      // No pending timer means that the waiter's wake-up has fired and the next one is not armed
      // yet. Advancing then would add time that the waiter never saw pass. The 5 s of real time
      // keep the loop from spinning forever.
      for (auto settle = std::chrono::steady_clock::now() + 5s;
           clock.Pending() == 0 && std::chrono::steady_clock::now() < settle;) {
        if (wait.wait_for(1ms) == std::future_status::ready) return true;
      }
    }
    return wait.wait_for(200ms) == std::future_status::ready;
  }

  // Divides the 3 s interval evenly, so twelve steps land exactly on it. It is also the tolerance
  // of the timing checks below.
  static constexpr base::Duration kStep = 250ms;
  base::ManualClock clock;
  std::mutex mu_;
  Status status_;
  int computations_ = 0;
  // Declared last and so destroyed first: its destructor joins a thread that may still call
  // Compose, which needs the mutex and the status above.
  StatusPublisher publisher{[this] { return Compose(); }, clock};
};

TEST_F(PublisherTest, CachesForThreeSecondsAndCountsOnlyVisibleChanges) {
  EXPECT_EQ(publisher.Current().generation, 1u);
  // No time has passed since the first read, so the cached document answers and the count stays at
  // 1.
  EXPECT_EQ(publisher.Current().generation, 1u);
  EXPECT_EQ(Computations(), 1);

  // Volatile counters refresh the served document without a new generation.
  Edit([](Status& s) {
    s.Core = guardianapi::CoreRuntime{.Reachable = true, .LatencyMS = 5, .BytesUp = 10};
  });
  // A document is fresh only while younger than 3 s, so at exactly 3 s the next read recomputes.
  clock.Advance(3s);
  auto reachable = publisher.Current();
  EXPECT_EQ(reachable.generation, 2u);  // the Core block appearing is a change
  // The digest blanks the latency, the byte count, the attempts and failures, and the recovery's
  // update time. Of this edit only the new entry's kind and rule remain to make a difference.
  Edit([](Status& s) {
    s.Core->LatencyMS = 99;
    s.Core->BytesUp = 1 << 20;
    s.Core->FailingRules = {{.Kind = "proxy", .Rule = "a.com", .Attempts = 3, .Failures = 1}};
    s.Recovery.UpdatedAt = {base::TimePoint(std::chrono::seconds(1797298000)), 0};
  });
  clock.Advance(3s);
  auto counters = publisher.Current();
  EXPECT_EQ(counters.generation, 3u);  // a failing rule's name is a change
  Edit([](Status& s) {
    s.Core->FailingRules[0].Attempts = 7;
    s.Core->LatencyMS = 1;
  });
  clock.Advance(3s);
  auto same = publisher.Current();
  EXPECT_EQ(same.generation, 3u);
  // An equal digest keeps the generation but still replaces the document, so the latest latency is
  // served under the old number.
  EXPECT_EQ(same.status.Core->LatencyMS, 1);
  EXPECT_EQ(same.status.StatusGeneration, 3u);

  Edit([](Status& s) { s.Core->Reachable = false; });
  // The read above has just computed, so without force this edit would stay unseen for another 3
  // s.
  publisher.Poke();  // forced, though the last document is fresh
  EXPECT_EQ(publisher.Current().generation, 4u);
}

// A computation reads the Core for up to a second; readers meanwhile get the last document
// rather than waiting for it, and the first document is still waited for.
TEST(StatusPublisherReaders, ReadersDoNotWaitForAComputationInFlight) {
  base::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool held = false;
  int composed = 0;
  StatusPublisher publisher(
      [&] {
        std::unique_lock lock(mu);
        ++composed;
        if (hold) {
          held = true;
          cv.notify_all();
          cv.wait(lock, [&] { return !hold; });
        }
        Status status;
        // The second composition is recognizable by its state, so a reader's answer shows which
        // document it got.
        status.ProtectionState = composed > 1 ? "recovering" : "protected";
        return status;
      },
      clock);
  // Publishes generation 1 first; with nothing published, a reader has no last document to fall
  // back on and waits for the computation.
  ASSERT_EQ(publisher.Current().status.ProtectionState, "protected");

  {
    std::lock_guard lock(mu);
    hold = true;
  }
  // On a thread of its own, since the composition blocks until hold is cleared further down.
  auto poke = std::async(std::launch::async, [&] { publisher.Poke(); });
  {
    std::unique_lock lock(mu);
    // Once held is set the computation is inside the compute function, so the publisher has
    // already marked itself as computing.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  // Makes the published document stale, so the reader cannot be answered for freshness and has to
  // take the path for a computation in flight.
  clock.Advance(3s);
  auto read = std::async(std::launch::async, [&] { return publisher.Current(); });
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "a reader waited for the computation";
  const PublishedStatus during = read.get();
  EXPECT_EQ(during.status.ProtectionState, "protected");
  EXPECT_EQ(during.generation, 1u);

  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  poke.get();
  // The held computation was stamped when it finished, after the clock had moved, so this read
  // finds it fresh and composes nothing.
  const PublishedStatus after = publisher.Current();
  EXPECT_EQ(after.status.ProtectionState, "recovering");
  EXPECT_EQ(after.generation, 2u);
  EXPECT_EQ(composed, 2) << "the reader during the computation composed nothing of its own";
}

TEST_F(PublisherTest, WaitAnswersAtOnceForAnotherGenerationAndAtItsTimeOutOtherwise) {
  ASSERT_EQ(publisher.Current().generation, 1u);
  // The test is for a different generation, not a newer one: 0 is behind the published 1, while 2
  // and 99 are ahead of it, and each is answered without the clock moving.
  for (std::uint64_t other : {0ull, 2ull, 99ull}) {
    auto wait = WaitAsync(other, 25s);
    ASSERT_EQ(wait.wait_for(2s), std::future_status::ready) << other;
    EXPECT_EQ(wait.get().generation, 1u);
  }

  struct Case {
    base::Duration timeout;
    base::Duration answers_after;
  };
  // The second column is the clamped time-out: 0 s and -5 s are raised to 1 s, 300 s is cut to 25
  // s, and 2 s stays.
  for (const auto& c : {Case{2s, 2s}, Case{0s, 1s}, Case{300s, 25s}, Case{-5s, 1s}}) {
    const base::TimePoint start = clock.Now();
    auto wait = WaitAsync(1, c.timeout);
    // The waiter takes its deadline from the clock when it starts: the clock moves only once
    // it has armed its wake-up.
    ASSERT_TRUE(clock.WaitForPending(1));
    ASSERT_TRUE(AdvanceUntilReady(wait, c.answers_after + 1s));
    EXPECT_EQ(wait.get().generation, 1u);
    const auto waited = clock.Now() - start;
    EXPECT_GE(waited, c.answers_after);
    // The clock moves in whole steps, so the answer may be noticed up to one step after the
    // deadline.
    EXPECT_LE(waited, c.answers_after + kStep);
  }
}

TEST_F(PublisherTest, OneChangeWakesEveryWaiterWithTheNextGeneration) {
  ASSERT_EQ(publisher.Current().generation, 1u);
  std::vector<std::future<PublishedStatus>> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(WaitAsync(1, 25s));
  // Gives the waiters time to park. One that starts later still passes, since its first look finds
  // generation 2.
  std::this_thread::sleep_for(50ms);
  Edit([](Status& s) { s.ProtectionState = "protected"; });
  publisher.Poke();
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(2s), std::future_status::ready);
    const PublishedStatus published = wait.get();
    EXPECT_EQ(published.generation, 2u);
    EXPECT_EQ(published.status.ProtectionState, "protected");
  }
}

TEST_F(PublisherTest, AChangeOnlyTheControllerMadeReachesWaitersWithinThreeSeconds) {
  ASSERT_EQ(publisher.Current().generation, 1u);
  auto wait = WaitAsync(1, 25s);
  // Without a Poke, the publisher learns of this edit only when a waiter looks again.
  Edit([](Status& s) { s.Desired = "on"; });
  const base::TimePoint start = clock.Now();
  ASSERT_TRUE(AdvanceUntilReady(wait, 4s));
  EXPECT_EQ(wait.get().generation, 2u);
  // The waiter sleeps for at most 3 s at a time although 25 s are left, then recomputes and finds
  // the change; the extra step is the clock's granularity.
  EXPECT_LE(clock.Now() - start, 3s + kStep);
}

TEST_F(PublisherTest, ShutdownAndTheCallersEndReturnTheUnchangedGeneration) {
  ASSERT_EQ(publisher.Current().generation, 1u);
  auto cancelable = base::WithCancel(base::Context::Background());
  auto by_context = WaitAsync(1, 25s, cancelable.ctx);
  std::this_thread::sleep_for(20ms);
  // The end of the context wakes the waiter, which returns the document it had already taken,
  // without recomputing.
  cancelable.cancel();
  ASSERT_EQ(by_context.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(by_context.get().generation, 1u);

  std::vector<std::future<PublishedStatus>> waits;
  for (int i = 0; i < 3; ++i) waits.push_back(WaitAsync(1, 25s));
  std::this_thread::sleep_for(20ms);
  publisher.BeginShutdown();
  // A repeated shutdown sets the same flags again and changes nothing for the waiters.
  publisher.BeginShutdown();
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(wait.get().generation, 1u);
  }
  // A wait begun after the shutdown takes one look at the document and returns it, although its
  // generation matches.
  auto after = WaitAsync(1, 25s);
  ASSERT_EQ(after.wait_for(2s), std::future_status::ready);
}

TEST(StatusDigestTest, IgnoresOnlyTheVolatileMembers) {
  Status base_status;
  base_status.Core = guardianapi::CoreRuntime{.Reachable = true};
  base_status.Reconcile = guardianapi::ReconcileReport{.Actions = {"start_core"}};
  const std::string digest = StatusDigest(base_status).value();
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(digest.size(), 64u);

  // Sets only members that are blanked before hashing, so the digest must come out the same as for
  // the base status.
  Status volatile_only = base_status;
  volatile_only.StatusGeneration = 42;
  volatile_only.Core->ProxyConns = 9;
  volatile_only.Core->RuleHits = {{.Kind = "direct", .Rule = "x", .Attempts = 1}};
  volatile_only.Core->RuleHistoryUsable = true;
  volatile_only.Reconcile->UnchangedRounds = 5;
  volatile_only.Reconcile->At = {base::TimePoint(std::chrono::seconds(1797298000)), 0};
  EXPECT_EQ(StatusDigest(volatile_only).value(), digest);

  // Each edit touches one member that is not blanked. SettlingConnections is among them: it is a
  // count, yet it changes the digest, unlike ProxyConns above.
  for (auto edit : std::vector<std::function<void(Status&)>>{
           [](Status& s) { s.Phase = "committed"; }, [](Status& s) { s.Recovery.Attempt = 1; },
           [](Status& s) { s.Core->Server = "hk"; },
           [](Status& s) { s.Core->SettlingConnections = 1; },
           [](Status& s) { s.Reconcile->Held = "mutation_busy"; },
           [](Status& s) { s.DNSServers = {"1.1.1.1"}; }}) {
    Status changed = base_status;
    edit(changed);
    EXPECT_NE(StatusDigest(changed).value(), digest);
  }
}

TEST(WatchQueryTest, GenerationAndTimeOut) {
  // The value must be plain digits that fit 64 bits: 18446744073709551615 is the largest that
  // does, and one more is refused instead of wrapping round. Signs and fractions are refused too.
  EXPECT_EQ(ParseWatchGeneration("wait=7"), 7u);
  EXPECT_EQ(ParseWatchGeneration("wait=18446744073709551615"), 18446744073709551615ull);
  for (const char* query : {"", "wait=", "wait=abc", "wait=-1", "wait=+1", "wait=1.5",
                            "wait=18446744073709551616", "timeout=3"}) {
    EXPECT_FALSE(ParseWatchGeneration(query).has_value()) << query;
  }
  struct Case {
    const char* query;
    base::Duration timeout;
  };
  // A number is clamped, so 0 and -5 give 1 s, while text that is no number gives the full 25 s.
  // "%2B3" decodes to "+3" and counts as 3; a bare plus sign in a query stands for a space, so
  // "+3" is no number.
  for (const auto& c : {Case{"timeout=2", 2s}, Case{"timeout=0", 1s}, Case{"timeout=300", 25s},
                        Case{"timeout=-5", 1s}, Case{"timeout=%2B3", 3s}, Case{"timeout=+3", 25s},
                        Case{"timeout=2.5", 25s}, Case{"timeout=", 25s}, Case{"", 25s},
                        Case{"timeout=+-3", 25s}, Case{"timeout=99999999999999999999", 25s}}) {
    EXPECT_EQ(ParseWatchTimeout(c.query), c.timeout) << c.query;
  }
}

TEST_F(PublisherTest, RouteRefusesOtherMethodsAndServesTheDocument) {
  base::http::Request post;
  post.method = "POST";
  post.path = "/v1/status";
  auto refused = ServeStatus(publisher, base::Context::Background(), post, true);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error\":\"method not allowed\"}\n");

  base::http::Request get;
  get.path = "/v1/status";
  // An unreadable generation does not fail the request: the document is served at once, without a
  // wait.
  get.raw_query = "wait=abc";
  auto served = ServeStatus(publisher, base::Context::Background(), get, true);
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(served.body.find(R"("status_generation":1,)"), std::string::npos);
  EXPECT_EQ(served.body.back(), '\n');
}


// A watch's wake, counted; the test waits on it with a bound.
class Woken {
 public:
  // The returned function points to this object, so a Woken has to stay alive while its watch can
  // still fire. The lock is needed because the publisher's thread may be the one to call it.
  std::function<void()> Wake() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Satisfied by more wakes than asked for; tests that care about the exact number compare count()
  // instead.
  bool WaitFor(int count, std::chrono::milliseconds limit = 2s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST_F(PublisherTest, AWatchWakesAtOnceWhenItsGenerationIsNotTheLatest) {
  {
    SCOPED_TRACE("nothing published yet");
    Woken woken;
    // Watch calls the wake before it returns here, so the count can be checked without waiting.
    publisher.Watch(0, woken.Wake());
    EXPECT_EQ(woken.count(), 1);
  }
  ASSERT_EQ(publisher.Current().generation, 1u);
  for (std::uint64_t other : {0ull, 2ull, 99ull}) {
    Woken woken;
    publisher.Watch(other, woken.Wake());
    EXPECT_EQ(woken.count(), 1) << other;
  }
  Woken current;
  // Generation 1 is the latest, so this watch is parked until the shutdown below wakes it from
  // within BeginShutdown.
  publisher.Watch(1, current.Wake());
  EXPECT_EQ(current.count(), 0);
  publisher.BeginShutdown();
  EXPECT_EQ(current.count(), 1);
  Woken after;
  publisher.Watch(1, after.Wake());
  EXPECT_EQ(after.count(), 1);
}

TEST_F(PublisherTest, AWatchWakesOnceOnTheNextChangeUnlessStopped) {
  ASSERT_EQ(publisher.Current().generation, 1u);
  Woken watching, stopped;
  publisher.Watch(1, watching.Wake());
  auto stop = publisher.Watch(1, stopped.Wake());
  // Ends the watch before the change; its wake must not run afterwards, while the other watch on
  // the same generation is unaffected.
  stop();
  Edit([](Status& s) { s.ProtectionState = "protected"; });
  publisher.Poke();
  // Poke publishes and wakes on this thread, so both counts are final when it returns.
  EXPECT_EQ(watching.count(), 1);
  EXPECT_EQ(stopped.count(), 0);
  Edit([](Status& s) { s.ProtectionState = "off"; });
  publisher.Poke();
  // A watch is removed when it fires, so the second change finds nobody to wake; a client has to
  // watch again.
  EXPECT_EQ(watching.count(), 1);
}

// No reader comes by: the publisher's own thread looks again every 3 s while watched.
TEST_F(PublisherTest, AChangeOnlyTheControllerMadeWakesAWatchWithinThreeSeconds) {
  ASSERT_EQ(publisher.Current().generation, 1u);
  Woken woken;
  publisher.Watch(1, woken.Wake());
  Edit([](Status& s) { s.Desired = "on"; });
  clock.Advance(2s);
  // At 2 s the refresh timer is not due, so the edit is still unseen. The 100 ms are real time, in
  // which a premature wake would show.
  EXPECT_FALSE(woken.WaitFor(1, 100ms));
  clock.Advance(1s);
  EXPECT_TRUE(woken.WaitFor(1));
  EXPECT_EQ(publisher.Current().generation, 2u);
  // One computation for the first read and one by the refresh thread; the read just above found
  // that document fresh.
  EXPECT_EQ(Computations(), 2);
}

// Every key the public document may carry, nested keys under their parent's; a key a later
// version adds to the document must be put here on purpose to become public.
TEST(PublicStatusTest, CarriesOnlyTheAllowedKeys) {
  // Filled well beyond what may be public, with the Core's process ID, DNS servers, server
  // addresses and app names, so that a member let through by mistake shows up as an extra key.
  Status full;
  full.Desired = "on";
  full.DesiredChangedBy = "owner";
  full.DesiredChangedAt = "2026-12-16T10:00:00Z";
  full.Phase = "committed";
  full.CorePID = 4321;
  full.CoreVersion = "1.0";
  full.ProtectionState = "protected";
  full.Display = "protected";
  full.NetworkGeneration = "n1";
  full.Recovery = {.RecoveryID = "r1", .State = "failed", .Generation = "n1", .LastErrorCode = "secret_code",
                   .Detail = "/Users/owner/private", .Attempt = 2};
  full.LastError = "core_start_failed";
  full.GuardianVersion = "1.0";
  full.RuntimeVersion = "1.0";
  full.DNSState = "managed";
  full.DNSManaged = true;
  full.DNSService = "Wi-Fi";
  full.DNSServers = {"127.0.0.1"};
  full.Core = guardianapi::CoreRuntime{
      .Reachable = true, .TunnelHealthy = true, .RoutesInstalled = true, .DNSListening = true,
      .UDPRequired = true, .UDPReady = true, .LatencyMS = 12, .LatencyRecentMS = {12, 13},
      .ProxyConns = 3, .DirectConns = 4, .RuleHits = {{.Kind = "direct", .Rule = "bank.example", .Attempts = 1}},
      .RuleHistoryUsable = true, .BytesUp = 5, .BytesDown = 6, .Server = "10.9.9.9",
      .Transport = "shadowsocks@10.9.9.9", .UDPMode = "relay", .UDPTransport = "shadowsocks@10.9.9.9",
      .DNSUpstream = "10.9.9.53 (your router)", .FailingRules = {{.Kind = "proxy", .Rule = "a.example"}},
      .BypassingApps = {"SecretChatApp"}, .SettlingConnections = 1,
      .BypassingAppDetails = {{.Name = "SecretChatApp", .Connections = 1}}};
  full.Capabilities = {"status_watch"};
  full.Reconcile = guardianapi::ReconcileReport{.Actions = {"start_core"}, .Held = "mutation_busy"};
  full.MaintenanceHold = guardianapi::MaintenanceHoldStatus{.Reason = "update"};
  full.TunnelDownInfo = guardianapi::TunnelDown{.Since = "2026-12-16T10:00:00Z", .Server = "hk"};
  full.LastAutoSwitch = guardianapi::AutoSwitchEvent{.At = "2026-12-16T10:00:00Z", .From = "hk", .To = "jp"};

  // Ordered JSON keeps the document's own key order, so the comparison below covers order as well
  // as names.
  const auto json = nlohmann::ordered_json::parse(guardianapi::MarshalJSON(PublicStatus(full)).value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) {
    keys.push_back(key);
    if (!value.is_object()) continue;
    // Goes one level down, into objects only; a list such as core.latency_recent_ms is checked by
    // its key and not by its contents.
    for (const auto& [inner, unused] : value.items()) keys.push_back(key + "." + inner);
  }
  const std::vector<std::string> golden = {
      "schema_version", "status_generation", "desired", "desired_changed_by", "desired_changed_at", "phase",
      "core_version", "protection_state", "display", "network_generation", "recovery",
      "recovery.recovery_id", "recovery.state", "recovery.stage", "recovery.reason", "recovery.generation",
      "recovery.last_error_code", "recovery.attempt", "recovery.started_at", "recovery.updated_at",
      "last_error", "guardian_version", "runtime_version", "dns_state", "dns_managed", "core",
      "core.reachable", "core.tunnel_healthy", "core.routes_installed", "core.dns_listening",
      "core.udp_required", "core.udp_ready", "core.latency_ms", "core.latency_recent_ms", "core.proxy_conns",
      "core.direct_conns", "core.bytes_up", "core.bytes_down", "core.udp_mode", "core.settling_connections",
      "capabilities"};
  EXPECT_EQ(keys, golden);
  // The Core's facts are those of the list the Core's own socket shows other users: a fact put
  // on it that the Guardian could not copy would be missing here.
  std::vector<std::string> listed;
  for (const auto& fact : coreapi::PublicCoreFacts()) {
    // A fact with an empty guardian_key names no key in this document, so none is expected for it.
    if (!fact.guardian_key.empty()) listed.emplace_back(fact.guardian_key);
  }
  std::vector<std::string> core_keys;
  for (const auto& [key, unused] : json["core"].items()) core_keys.push_back(key);
  // Sorted on both sides to compare membership alone; the order has already been checked against
  // the golden list.
  std::ranges::sort(listed);
  std::ranges::sort(core_keys);
  EXPECT_EQ(core_keys, listed);
  // The recovery is redacted as everywhere it leaves the Guardian.
  EXPECT_EQ(json["recovery"]["last_error_code"], "recovery_failed");
}

}  // namespace
}  // namespace trelm::guardian
