/*
 * Drives the blob relay from an encoded request to the HTTP reply, with a real test store behind
 * fake tunnels. relayRig supplies the runner's hooks: build makes a tunnel whose fate is read from
 * its link, and dial leads to the store whatever address was asked for. Tests send requests
 * through serve and compare the exact status and body. bypassJournal and fakeControl stand in for
 * the control server, to show when the bypass is widened, narrowed or the relay refused. The last
 * test covers the busy lock and closing the runner during a relay.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "hostnet/bound_dialer.h"
#include "supervisor/blobvia/control_route.h"
#include "supervisor/blobvia/route.h"
#include "supervisor/blobvia/runner.h"
#include "supervisor/transport/health.h"
#include "support/blob_store.h"
#include "tunnel/fake_runner_testing.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using coreapi::BlobItem;
using coreapi::BlobViaRequest;
using testsupport::TestBlobStore;

// The first three ids share the prefix "01234567" and kOther starts with "fedcba98", so listing by
// prefix can tell them apart.
const std::string kID1 = "0123456789abcdef0123456789abcdef";
const std::string kID2 = "0123456789abcdef0123456789abcde2";
const std::string kID3 = "0123456789abcdef0123456789abcde3";
const std::string kOther = "fedcba9876543210fedcba9876543210";
const std::string kLink = "ss://YWVzLTI1Ni1nY206cHc@relay.example:8388";

// The run's side of a relay: one-off tunnels held in memory (healthy unless their link says
// "down", unbuildable when it says "unbuildable"), and dials that reach the test store.
struct relayRig {
  // A max_batch of 0 does not cut any batch in these tests short; the budget cases pass a small
  // number instead.
  explicit relayRig(TestBlobStore::Options store_options = {}, std::size_t max_batch = 0) {
    store = TestBlobStore::Listen("127.0.0.1:0", store_options).value();
    runner = std::make_unique<blobViaRunner>(blobViaRunnerOptions{
        .build = [this](const std::string& link, const std::string& id,
                        bool want_http) { return build(link, id, want_http); },
        .currentLinks = [this] {
          // Locked because a test replaces links while a relay is running, and the runner may read
          // them from another thread.
          std::lock_guard lock(mu);
          return links;
        },
        .dial = [this](const base::Context& ctx, const std::string& socks,
                       const std::optional<socks5::Credentials>&, std::string_view network,
                       std::string_view) { return dial(ctx, socks, network); },
        // Long enough for a healthy tunnel's first probe on a loaded machine; only the
        // never-healthy cases wait it out.
        .healthTimeout = 3s,
        .maxBatchBytes = max_batch});
  }

  base::Result<std::shared_ptr<tunnel::Tunnel>> build(const std::string& link,
                                                      const std::string& id, bool want_http) {
    std::lock_guard lock(mu);
    // Recorded before the link is judged, so a failed build is counted too. The " http" suffix
    // shows whether a private HTTP listener was asked for.
    builds.push_back(id + (want_http ? " http" : ""));
    if (link.find("unbuildable") != std::string::npos) {
      return base::Fail(base::Error("preparing sing-box: gone"));
    }
    const bool down = link.find("down") != std::string::npos;
    auto t = tunnel::New(tunnel::TunnelOptions{
        .socks_addr = "127.0.0.1:1080",
        .factory = [this](const std::string&) -> base::Result<std::shared_ptr<tunnel::Runner>> {
          // This runs when the tunnel starts its child, not inside tunnel::New: build still holds
          // mu at that point, and locking it twice on one thread would hang.
          auto child = std::make_shared<tunnel::FakeRunner>();
          std::lock_guard lock(mu);
          children.push_back(child);
          return child;
        },
        .health = [down](const std::string&) -> base::Result<std::int64_t> {
          // Failing each probe keeps the tunnel unhealthy until the runner's 3 s health timeout;
          // otherwise a probe reports 5 and the tunnel is usable.
          if (down) return base::Fail(base::Error("no answer"));
          return 5;
        }});
    tunnels.push_back(t);
    return t;
  }

  base::Result<std::unique_ptr<hostnet::Conn>> dial(const base::Context& ctx,
                                                    const std::string& socks,
                                                    std::string_view network) {
    EXPECT_EQ(socks, "127.0.0.1:1080");
    // Called before the connection is made and without holding mu, so the hook may take mu or the
    // control lock itself.
    if (during_relay) during_relay();
    // The counter rises for failed dials as well. With fail_dials_after at 2, dials one and two
    // connect and the third fails; with 0 the first one does.
    if (++dials > fail_dials_after) return base::Fail(base::Error("socks5: connection refused"));
    // Connects to the store's own address; the address the relay asked for is ignored, so the host
    // in the link is never contacted from here.
    return hostnet::BoundInterfaceDialer(0).DialContext(ctx, network, store->Address());
  }

  base::http::Response serve(const BlobViaRequest& request, const blobViaBypass& bypass = {}) {
    // The request is encoded first, so each case also passes through the decoding and rule checks
    // of serveBlobVia.
    return serveBlobVia(base::Context::Background(), coreapi::EncodeBlobViaRequest(request),
                        runner.get(), bypass);
  }

  std::unique_ptr<TestBlobStore> store;
  std::unique_ptr<blobViaRunner> runner;
  // Guards builds, tunnels, children and links, which the runner's hooks touch from other threads.
  // Reading them without it is fine only once no relay is running.
  std::mutex mu;
  std::vector<std::string> builds;
  std::vector<std::shared_ptr<tunnel::Tunnel>> tunnels;
  std::vector<std::shared_ptr<tunnel::FakeRunner>> children;
  std::atomic<int> dials{0};
  // More than any test dials, so dials succeed unless a test lowers it.
  int fail_dials_after = 1000;
  std::vector<std::string> links{"main-link", ""};  // the Core's (main, UDP) links; guarded by mu
  std::function<void()> during_relay;                 // runs while the relay dials the store
};

// Adds the newline that ends a reply body, so the expected and the real text can be compared byte
// for byte.
std::string replyOf(int status, const std::string& json) {
  return std::to_string(status) + " " + json + "\n";
}
std::string replyOf(const base::http::Response& reply) {
  return std::to_string(reply.status) + " " + reply.body;
}

struct singleCase {
  const char* name;
  BlobViaRequest request;
  std::string want;
};

TEST(BlobViaRoute, SingleRequestsListsAndFailures) {
  relayRig rig;
  rig.store->Put(kID2, "there");
  rig.store->Put(kOther, "other");
  // The cases share one store and depend on their order: the PUT makes the following GET and LIST
  // find kID1, and the DELETE makes the last GET miss. A store's answer, even a 404, comes back
  // inside a 200, while 400 and 502 are failures of the relay itself.
  const singleCase cases[] = {
      {"absent GET is a store answer",
       {.link = kLink, .method = "GET", .id = kID1},
       replyOf(200, R"({"status":404})")},
      {"PUT", {.link = kLink, .method = "PUT", .id = kID1, .body = "hello"}, replyOf(200, R"({"status":204})")},
      {"GET after PUT",
       {.link = kLink, .method = "GET", .id = kID1},
       replyOf(200, R"({"status":200,"body":"aGVsbG8="})")},
      {"empty PUT is the store's refusal",
       {.link = kLink, .method = "PUT", .id = kID3},
       replyOf(200, R"({"status":400})")},
      {"LIST keeps the store's order over prefixes",
       {.link = kLink, .method = "LIST", .prefixes = {"fedcba98", "01234567"}},
       replyOf(200, R"({"status":200,"ids":[")" + kOther + R"(",")" + kID2 + R"(",")" + kID1 +
                        R"("]})")},
      {"DELETE", {.link = kLink, .method = "DELETE", .id = kID1}, replyOf(200, R"({"status":204})")},
      {"GET after DELETE", {.link = kLink, .method = "GET", .id = kID1}, replyOf(200, R"({"status":404})")},
      {"against the rules",
       {.link = kLink, .method = "GET", .id = kID1, .items = {{.id = kID2}}},
       replyOf(400, R"({"status":"error","error":"blob_via_bad_request"})")},
      {"unbuildable link",
       {.link = "unbuildable", .method = "GET", .id = kID1},
       replyOf(502, R"({"status":"error","error":"blob_via_tunnel_failed"})")},
      {"tunnel never healthy",
       {.link = "down", .method = "GET", .id = kID1},
       replyOf(502, R"({"status":"error","error":"blob_via_tunnel_unhealthy"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(replyOf(rig.serve(c.request)), c.want) << c.name;

  // Every relay had its own tunnel, without a private HTTP listener, its child stopped
  // afterwards.
  EXPECT_EQ(rig.builds.front(), "blobvia-1");
  // The last number equals the count of builds, so no id is spent without a build, not even on the
  // request refused with 400.
  EXPECT_EQ(rig.builds.back(), "blobvia-" + std::to_string(rig.builds.size()));
  // Checked first, because the loop below would pass on an empty list without proving anything.
  ASSERT_FALSE(rig.children.empty());
  for (const auto& child : rig.children) EXPECT_TRUE(child->killed());
}

TEST(BlobViaRoute, ABlobLargerThanTheRelayReadsFailsInsteadOfArrivingCut) {
  relayRig rig;
  // One byte over the limit must fail as a whole, while exactly the limit must arrive complete.
  rig.store->Put(kID1, std::string(kBlobViaMaxBlobBytes + 1, 'x'));
  rig.store->Put(kID2, std::string(kBlobViaMaxBlobBytes, 'y'));
  EXPECT_EQ(replyOf(rig.serve({.link = kLink, .method = "GET", .id = kID1})),
            replyOf(502, R"({"status":"error","error":"blob_via_blob_too_large"})"));
  auto exact = rig.serve({.link = kLink, .method = "GET", .id = kID2});
  EXPECT_EQ(exact.status, 200);
  // Base64 writes 4 characters for each started group of 3 bytes: 5 bytes give (5 / 3 + 1) * 4 =
  // 8. The formula fits only sizes that are not a multiple of 3, which holds for the limit.
  EXPECT_EQ(base::json::Parse(exact.body).value()["body"].get<std::string>().size(),
            (kBlobViaMaxBlobBytes / 3 + 1) * 4);
}

TEST(BlobViaRoute, AStoreWithoutListingAnswersItsOwnStatus) {
  relayRig rig({.without_list = true});
  // The store's 404 for LIST is passed on inside a 200, like any other store answer, and not
  // turned into a relay error.
  EXPECT_EQ(replyOf(rig.serve({.link = kLink, .method = "LIST", .prefix = "01234567"})),
            replyOf(200, R"({"status":404})"));
}

TEST(BlobViaRoute, NoRunnerIsUnavailable) {
  // The missing runner is reported before the request is judged: "{}" names neither link nor
  // method, yet the answer is 501 and not 400.
  EXPECT_EQ(replyOf(serveBlobVia(base::Context::Background(), "{}", nullptr, {})),
            replyOf(501, R"({"status":"error","error":"blob_via_unavailable"})"));
}

// budget is the runner's maxBatchBytes and fail_dials_after goes to the rig. close_each makes the
// store end the connection after each reply, so each item needs a dial of its own.
struct batchCase {
  const char* name;
  std::size_t budget;
  int fail_dials_after;
  bool close_each;
  std::string want;
};

TEST(BlobViaBatch, BudgetAndStoreFailures) {
  // Builds one entry of the expected reply. The body is left out when empty, as for items without
  // a blob.
  auto item = [](const std::string& id, int status, const std::string& body = "") {
    return R"({"id":")" + id + R"(","status":)" + std::to_string(status) +
           (body.empty() ? "" : R"(,"body":")" + body + "\"") + "}";
  };
  const std::string five = "NTU1NTU=";  // "55555"
  // A blob here has 5 bytes. With a budget of 8 the second would bring the total to 10, so it is
  // dropped with -1 and the third is not fetched. With 10 both fit and nothing is left for the
  // third. Status 0 marks an item that the store could not be reached for, and when that happens
  // at the first item the whole batch fails with 502.
  const batchCase cases[] = {
      {"all within the budget", 0, 1000, false,
       replyOf(200, R"({"status":207,"items":[)" + item(kID1, 200, five) + "," +
                        item(kID2, 200, five) + "," + item(kOther, 404) + "]}")},
      {"the blob that passes the budget is dropped", 8, 1000, false,
       replyOf(200, R"({"status":207,"items":[)" + item(kID1, 200, five) + "," + item(kID2, -1) +
                        "," + item(kOther, -1) + "]}")},
      {"a budget used up exactly sends no more", 10, 1000, false,
       replyOf(200, R"({"status":207,"items":[)" + item(kID1, 200, five) + "," +
                        item(kID2, 200, five) + "," + item(kOther, -1) + "]}")},
      {"a store failure at the third item", 0, 2, true,
       replyOf(200, R"({"status":207,"items":[)" + item(kID1, 200, five) + "," +
                        item(kID2, 200, five) + "," + item(kOther, 0) + "]}")},
      {"a store failure at the first item", 0, 0, false,
       replyOf(502, R"({"status":"error","error":"blob_via_store_unreachable"})")},
  };
  for (const auto& c : cases) {
    relayRig rig({.close_each = c.close_each}, c.budget);
    // Set after construction, which is early enough because the rig does not dial until a request
    // is served.
    rig.fail_dials_after = c.fail_dials_after;
    rig.store->Put(kID1, "55555");
    rig.store->Put(kID2, "55555");
    auto reply = rig.serve({.link = kLink,
                            .method = "GET",
                            .items = {{.id = kID1}, {.id = kID2}, {.id = kOther}}});
    EXPECT_EQ(replyOf(reply), c.want) << c.name;
    // Kept-alive, a batch goes over one connection through the tunnel.
    if (!c.close_each && c.fail_dials_after > 0) {
      // A second dial would mean the relay did not reuse its connection. Cases with close_each, or
      // where no dial succeeds, cannot show that.
      EXPECT_EQ(rig.dials.load(), 1) << c.name;
    }
  }
}

TEST(BlobViaBatch, PutAndDeleteCountTheirOwnStatus) {
  relayRig rig;
  auto put = rig.serve(
      {.link = kLink, .method = "PUT", .items = {{.id = kID1, .body = "a"}, {.id = kID2, .body = "b"}}});
  EXPECT_EQ(replyOf(put), replyOf(200, R"({"status":207,"items":[{"id":")" + kID1 +
                                           R"(","status":204},{"id":")" + kID2 +
                                           R"(","status":204}]})"));
  // The reply alone could be made up, so the store is asked whether both blobs arrived.
  EXPECT_TRUE(rig.store->Has(kID1) && rig.store->Has(kID2));
  auto del = rig.serve({.link = kLink, .method = "DELETE", .items = {{.id = kID1}}});
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(rig.store->Has(kID1));
}

// The bypass hooks of a control server, recording what they were asked.
struct bypassJournal {
  std::mutex control;
  std::vector<std::string> calls;
  std::set<std::string> bypassed{"main-link"};
  bool armed = false;

  // The hooks point back into this journal, so it must outlive them; in return a later change of
  // armed or bypassed is seen without building them again.
  blobViaBypass hooks() {
    return {.controlLock = &control,
            .changeArmed = [this] { return armed; },
            .refresh = [this](const std::vector<std::string>& links) -> base::Result<bool> {
              // The call text keeps order and duplicates, while the set drops them. So "main-link
              // main-link" is recorded in full but compares equal to {"main-link"} and reports no
              // change.
              std::set<std::string> next(links.begin(), links.end());
              std::string call = "refresh";
              for (const auto& l : links) call += " " + l;
              calls.push_back(call);
              const bool changed = next != bypassed;
              bypassed = std::move(next);
              return changed;
            },
            .recapture = [this]() -> base::Status {
              calls.push_back("recapture");
              return base::Ok();
            }};
  }
};

TEST(BlobViaRoute, TheRelayedServerLeavesTheBypassWhenTheRelayIsDone) {
  relayRig rig;
  bypassJournal journal;
  auto hooks = journal.hooks();
  auto reply = rig.serve({.link = kLink, .udp = "udp-link", .method = "GET", .id = kID1}, hooks);
  EXPECT_EQ(reply.status, 200);
  // The first pair widens the bypass before the relay and the second narrows it afterwards. The
  // Core's empty UDP link does not appear, while the request's own one does.
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"refresh main-link " + kLink + " udp-link",
                                                     "recapture", "refresh main-link",
                                                     "recapture"}));
  EXPECT_EQ(journal.bypassed, (std::set<std::string>{"main-link"}));

  // A server the Core already bypasses stays: nothing changed, nothing to take back.
  journal.calls.clear();
  // The requested link is already bypassed, so refresh reports no change; neither a recapture nor
  // a narrowing step follows.
  EXPECT_EQ(rig.serve({.link = "main-link", .method = "GET", .id = kID1}, hooks).status, 200);
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"refresh main-link main-link"}));

  // An armed change refuses the relay with 409.
  journal.armed = true;
  EXPECT_EQ(replyOf(rig.serve({.link = kLink, .method = "GET", .id = kID1}, hooks)),
            replyOf(409, R"({"status":"error","error":"blob_via_change_pending"})"));
}

// A server switch while the relay runs: the narrow step keeps the server the Core runs now
// and, while the switch waits for confirmation, the one its undo goes back to.
TEST(BlobViaRoute, TheNarrowStepKeepsAServerSwitchedToDuringTheRelay) {
  // want_narrow is the text of the second refresh, where order counts; want_bypassed is the set
  // left at the end.
  struct Case {
    std::string name;
    bool still_armed;
    std::string want_narrow;
    std::set<std::string> want_bypassed;
  };
  const std::vector<Case> cases = {
      {"committed", false, "refresh switched-link", {"switched-link"}},
      {"still armed", true, "refresh switched-link main-link", {"switched-link", "main-link"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relayRig rig;
    bypassJournal journal;
    auto hooks = journal.hooks();
    bool switched = false;
    rig.during_relay = [&] {
      // The hook runs on each dial, but the switch must happen once, so later calls return here.
      if (std::exchange(switched, true)) return;
      {
        // Released before the control lock is taken, so the two are not held together and no lock
        // order arises between them.
        std::lock_guard lock(rig.mu);
        rig.links = {"switched-link", ""};
      }
      // Taking this lock in the middle of the relay also shows that the relay does not hold it
      // while dialing; otherwise the test would hang here.
      std::lock_guard control(journal.control);
      journal.bypassed.insert("switched-link");
      // Arming the change now must not stop the running relay or its narrowing step; it only
      // decides whether the old server stays in the list.
      journal.armed = c.still_armed;
    };
    auto reply = rig.serve({.link = kLink, .method = "GET", .id = kID1}, hooks);
    EXPECT_EQ(reply.status, 200);
    // Two refreshes, each followed by a recapture. Asserted first, because the lines below index
    // into the list.
    ASSERT_EQ(journal.calls.size(), 4u);
    EXPECT_EQ(journal.calls[0], "refresh main-link " + kLink);
    EXPECT_EQ(journal.calls[2], c.want_narrow);
    EXPECT_EQ(journal.bypassed, c.want_bypassed);
  }
}

// The control server's side as the handler sees it.
class fakeControl final : public controlAccess {
 public:
  explicit fakeControl(bool refresher) : refresher_(refresher) {}
  bool HasBypassRefresher() const override { return refresher_; }
  std::mutex& ControlLock() override { return mu_; }
  // Reports an armed change even without a refresher, so a relay that succeeds proves that the
  // bypass step was skipped.
  bool ChangeArmed() const override { return true; }
  base::Result<bool> RefreshBypass(const std::vector<std::string>&) override { return true; }
  base::Result<mutation> Rehijack() override { return mutation{}; }

 private:
  bool refresher_;
  std::mutex mu_;
};

TEST(BlobViaHandler, TheBypassStepIsTheControlServersOnlyWhenItHasARefresher) {
  relayRig rig;
  // Takes the runner out of the rig, so rig.serve would pass a null runner from here on. The rig
  // must still outlive the handler, as the runner's hooks point into it.
  const auto handler = blobViaHandlerFor(std::shared_ptr<blobViaRunner>(std::move(rig.runner)));
  const std::string get =
      coreapi::EncodeBlobViaRequest({.link = kLink, .method = "GET", .id = kID1});
  fakeControl without(false);
  EXPECT_EQ(handler(base::Context::Background(), get, without).body, "{\"status\":404}\n");
  // With one, its armed change refuses the relay.
  fakeControl with(true);
  EXPECT_EQ(replyOf(handler(base::Context::Background(), get, with)),
            replyOf(409, R"({"status":"error","error":"blob_via_change_pending"})"));
  EXPECT_EQ(replyOf(blobViaHandlerFor(nullptr)(base::Context::Background(), get, without)),
            replyOf(501, R"({"status":"error","error":"blob_via_unavailable"})"));
}

TEST(BlobViaRunner, OneRelayAtATimeAndNoneAfterClose) {
  relayRig rig;
  // Holds the runner's busy lock as a relay in progress would, so the refusal is tested without a
  // second thread.
  auto busy = rig.runner->tryBusy();
  ASSERT_TRUE(busy.owns_lock());
  EXPECT_EQ(replyOf(rig.serve({.link = kLink, .method = "GET", .id = kID1})),
            replyOf(409, R"({"status":"error","error":"blob_via_busy"})"));
  // Released before the next relay, which would be refused as busy otherwise.
  busy.unlock();

  // A close during the health wait stops that tunnel; the relay fails and later ones are
  // refused before anything is built.
  auto in_progress = std::async(std::launch::async, [&] {
    return replyOf(rig.serve({.link = "down", .method = "GET", .id = kID1}));
  });
  // Waits up to 200 * 5 ms = 1 s for the tunnel to be built, so that close() meets the relay in
  // its health wait and not before it has begun.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(rig.mu);
      if (!rig.tunnels.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  rig.runner->close();
  // get() also waits for the relay's thread to finish, which is why builds can be read below
  // without the lock.
  EXPECT_EQ(in_progress.get(),
            replyOf(502, R"({"status":"error","error":"blob_via_tunnel_unhealthy"})"));
  const auto built = rig.builds.size();
  EXPECT_EQ(replyOf(rig.serve({.link = kLink, .method = "GET", .id = kID1})),
            replyOf(503, R"({"status":"error","error":"blob_via_unavailable"})"));
  // An unchanged count shows that the closed runner refused the request before it built a tunnel.
  EXPECT_EQ(rig.builds.size(), built);
}

}  // namespace
}  // namespace trelm::supervisor::detail
