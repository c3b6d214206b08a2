/*
 * Exercises transport swaps, recovery and stop against tunnels that use a fake runner, so no proxy
 * core is started. Slots starts a main tunnel and, unless told otherwise, a UDP tunnel, and gives
 * their swappers one shared generation. Two records let the tests judge the outcome: a journal of
 * builds and auxiliary target moves in the order they happened, and the configuration files on
 * disk, each of which is removed when its tunnel stops. The set tests wrap the same two swappers
 * and check them as a pair.
 */
#include "supervisor/transport/swapper.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "supervisor/transport/health.h"
#include "supervisor/transport/names.h"
#include "supervisor/transport/set.h"
#include "tunnel/fake_runner_testing.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The run's two slots over a builder whose tunnels are healthy unless their link is marked
// down, each with its configuration file in a data directory of its own.
struct Slots {
  // Declared ahead of the tunnels and swappers, so destroyed after them: the tunnels' health
  // callbacks reach back into this object, and their files live in this directory.
  base::TempDir data;
  // Guards down, journal and built, since builds and health checks may run on other threads than
  // the test.
  std::mutex mu;
  std::set<std::string> down{"DOWN"};
  std::vector<std::string> journal;  // "build <link> <id>", "target <http addr>"
  int built = 0;
  dialer::Dialer d;
  std::shared_ptr<auxiliaryProxy> aux;
  std::shared_ptr<liveTunnel> main_lt, udp_lt;
  std::unique_ptr<transportSwapper> main, udp;

  // Logs target moves into the journal that also holds the builds, so a test can check that a move
  // follows the build it belongs to.
  struct Aux final : auxiliaryProxy {
    Slots* slots;
    explicit Aux(Slots* s) : slots(s) {}
    void SetTarget(const std::string& addr) override { slots->Note("target " + addr); }
  };

  explicit Slots(bool with_udp = true) {
    aux = std::make_shared<Aux>(this);
    // Shared by both swappers, so that one stop of the set makes later swaps on either slot fail.
    auto generation = std::make_shared<transportGeneration>();
    main_lt = std::make_shared<liveTunnel>(Start("OLD", "active-main", true));
    main = std::make_unique<transportSwapper>(transportSwapperOptions{
        .generation = generation, .lt = main_lt, .d = &d, .build = Builder(),
        .auxiliary = aux, .healthTimeout = 400ms, .link = "OLD"});
    if (!with_udp) return;
    udp_lt = std::make_shared<liveTunnel>(Start("OLD-UDP", "active-udp", false));
    udp = std::make_unique<transportSwapper>(transportSwapperOptions{
        .generation = generation, .lt = udp_lt, .d = &d, .build = Builder(),
        .healthTimeout = 400ms, .udp = true, .link = "OLD-UDP"});
  }

  void Note(std::string line) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(line));
  }
  void SetDown(const std::string& link) {
    std::lock_guard lock(mu);
    down.insert(link);
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu);
    return journal;
  }
  // Names of the configuration files in the data directory.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The returned function captures this, so it must not outlive the fixture. It journals a call
  // before anything can fail, so failed builds appear too. The file it writes at the end stands
  // for a tunnel that has not stopped.
  TunnelBuildFn Builder() {
    return [this](const std::string& link, const std::string& id,
                  bool want_http) -> base::Result<std::shared_ptr<tunnel::Tunnel>> {
      int n;
      {
        std::lock_guard lock(mu);
        n = ++built;
        journal.push_back("build " + link + " " + id);
      }
      if (link == "UNBUILDABLE") return base::Fail(base::Error("preparing sing-box: gone"));
      auto t = tunnel::New(tunnel::TunnelOptions{
          .socks_addr = "127.0.0.1:" + std::to_string(20000 + n),
          // A link marked "nohttp" gets no private HTTP listener even when one is wanted.
          .http_addr = want_http && link != "nohttp" ? "127.0.0.1:" + std::to_string(30000 + n)
                                                     : "",
          .factory = [](const std::string&) -> base::Result<std::shared_ptr<tunnel::Runner>> {
            return std::make_shared<tunnel::FakeRunner>();
          },
          .health = [this, link](const std::string&) -> base::Result<std::int64_t> {
            std::lock_guard lock(mu);
            if (down.contains(link)) return base::Fail(base::Error("no answer"));
            return 5;
          }});
      // The id ends up in the file name: swap-1-main gives sing-box-ss.swap-1-main.json.
      std::string file = transportConfigPath(data.path(), "shadowsocks", id);
      EXPECT_TRUE(base::WriteFileAtomic(file, "{}", {.sync_file = false, .sync_dir = false})) << file;
      t->CleanupFileOnStop(file);
      return t;
    };
  }
  // Dereferences the build result, so the link must be one the builder accepts. Waiting for health
  // here lets a test mark the link down later and still hold a tunnel that was healthy once.
  std::shared_ptr<tunnel::Tunnel> Start(const std::string& link, const std::string& id,
                                        bool want_http) {
    auto t = *Builder()(link, id, want_http);
    t->Start();
    EXPECT_TRUE(waitTunnelHealthy(base::Context::Background(), *t, 5s));
    return t;
  }
};

TEST(TransportSwapper, PublishesAHealthyCandidateAndStopsTheOldOneLast) {
  Slots s;
  auto old_tunnel = s.main_lt->get();
  ASSERT_TRUE(s.main->swapTo("NEW")) << "swap";
  EXPECT_EQ(s.main->currentLink(), "NEW");
  auto current = s.main_lt->get();
  EXPECT_NE(current, old_tunnel);
  EXPECT_TRUE(current->Healthy());
  // Starting the tunnels moved no target; the single move comes from the swap and follows its
  // build.
  EXPECT_THAT(s.Journal(), ElementsAre("build OLD active-main", "build OLD-UDP active-udp",
                                       "build NEW swap-1-main", "target " + current->HTTPAddr()));
  // The old child and its file are gone; the UDP slot's file is untouched.
  EXPECT_THAT(s.Files(), UnorderedElementsAre("sing-box-ss.swap-1-main.json",
                                              "sing-box-ss.active-udp.json"));

  // The UDP slot counts its own swaps and never moves the auxiliary proxy.
  ASSERT_TRUE(s.udp->swapTo("NEW"));
  // The main slot is already on this link, yet the swap builds a fresh tunnel under the next
  // number.
  ASSERT_TRUE(s.main->swapTo("NEW"));
  EXPECT_THAT(s.Files(), UnorderedElementsAre("sing-box-ss.swap-2-main.json",
                                              "sing-box-ss.swap-1-udp.json"));
  auto journal = s.Journal();
  // Entries 0 to 3 are those checked above. Entry 5 being a build, not a target, shows that the
  // UDP swap moved nothing.
  EXPECT_EQ(journal[4], "build NEW swap-1-udp");
  EXPECT_EQ(journal[5], "build NEW swap-2-main");
  EXPECT_THAT(journal[6], HasSubstr("target "));
}

struct FailedSwapCase {
  std::string name;
  std::string link;
  std::string want_error;  // a part of it
  bool candidate_file_left;
};

class FailedSwap : public ::testing::TestWithParam<FailedSwapCase> {};

TEST_P(FailedSwap, LeavesTheSlotOnItsOldLink) {
  const FailedSwapCase& c = GetParam();
  Slots s(false);
  auto old_tunnel = s.main_lt->get();
  auto got = s.main->swapTo(c.link);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr(c.want_error));
  EXPECT_EQ(s.main->currentLink(), "OLD");
  EXPECT_EQ(s.main_lt->get(), old_tunnel);
  EXPECT_TRUE(old_tunnel->Healthy());
  // The failed candidate's child was stopped, which removed its file.
  EXPECT_THAT(s.Files(), UnorderedElementsAre("sing-box-ss.active-main.json"));
}

// The cases fail at different points: a candidate that gets no health answer within 400 ms, a
// build that returns an error, and a candidate whose HTTP address is empty although the main slot
// has an auxiliary proxy to move.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedSwap,
    ::testing::Values(
        FailedSwapCase{"NeverHealthy", "DOWN", "the trelm tunnel health check timed out"},
        FailedSwapCase{"BuilderFails", "UNBUILDABLE", "preparing sing-box: gone"},
        FailedSwapCase{"NoPrivateListenerForTheAuxiliaryProxy", "nohttp",
                       "transport candidate has no private auxiliary endpoint"}),
    [](const auto& info) { return info.param.name; });

// Which of the two goes first is left to the scheduler, so the checks look at the swap numbers and
// not at the links.
TEST(TransportSwapper, SwapsRequestedAtOnceRunOneAfterTheOther) {
  Slots s(false);
  auto a = std::async(std::launch::async, [&] { return s.main->swapTo("A"); });
  auto b = std::async(std::launch::async, [&] { return s.main->swapTo("B"); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // Each build is published before the next one starts.
  auto journal = s.Journal();
  // One entry from the start plus a build and a target for each swap makes five.
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_THAT(journal[1], HasSubstr("swap-1-main"));
  EXPECT_THAT(journal[2], HasSubstr("target "));
  EXPECT_THAT(journal[3], HasSubstr("swap-2-main"));
  EXPECT_THAT(journal[4], HasSubstr("target "));
  EXPECT_EQ(s.Files().size(), 1u);
}

// Recovery keeps each slot's link and replaces the tunnel behind it. If one candidate fails, the
// other slot keeps its old tunnel too, even when its own candidate was fine.
TEST(TransportSet, RecoverRebuildsBothSlotsOrNeither) {
  struct Case {
    std::string name;
    std::set<std::string> down;
    std::string want_slot;  // empty: recovered
  };
  const Case cases[] = {
      {"BothRecover", {}, ""},
      {"OnlyUDPFails", {"OLD-UDP"}, "udp"},
      {"BothFailMainIsReported", {"OLD", "OLD-UDP"}, "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slots s;
    auto set = newLiveTransportSet(*s.main, s.udp.get(), s.d);
    auto old_main = s.main_lt->get(), old_udp = s.udp_lt->get();
    // The old tunnels keep their health; only fresh candidates see the links down.
    for (const auto& link : c.down) s.SetDown(link);
    auto got = set->Recover(base::Context::Background());
    if (c.want_slot.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_NE(s.main_lt->get(), old_main);
      EXPECT_NE(s.udp_lt->get(), old_udp);
      EXPECT_THAT(s.Files(), UnorderedElementsAre("sing-box-ss.recovery-1-main.json",
                                                  "sing-box-ss.recovery-1-udp.json"));
      continue;
    }
    ASSERT_FALSE(got);
    const auto* failed = base::As<transportSetError>(got.error());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->Slot, c.want_slot);
    EXPECT_THAT(got.error().message(),
                HasSubstr(c.want_slot + " transport recovery failed: the trelm tunnel health "
                                        "check timed out"));
    // In OnlyUDPFails this is the check that matters: main could have recovered alone, but must
    // not be published.
    EXPECT_EQ(s.main_lt->get(), old_main);
    EXPECT_EQ(s.udp_lt->get(), old_udp);
    EXPECT_EQ(s.main->currentLink(), "OLD");
    EXPECT_THAT(s.Files(), UnorderedElementsAre("sing-box-ss.active-main.json",
                                                "sing-box-ss.active-udp.json"));
  }
}

TEST(TransportSet, ACancelledRecoveryReportsTheCancellation) {
  Slots s;
  auto set = newLiveTransportSet(*s.main, s.udp.get(), s.d);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = set->Recover(ctx);
  ASSERT_FALSE(got);
  // A cancellation is the caller's doing, so no slot is blamed for it.
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(base::As<transportSetError>(got.error()), nullptr);

  // Cancelled while the candidates wait for their health.
  s.SetDown("OLD");
  // With OLD down the main candidate cannot become healthy, so recovery is held in its wait until
  // the cancel or the 400 ms timeout ends it.
  auto [waiting, stop_waiting] = base::WithCancel(base::Context::Background());
  auto recovery = std::async(std::launch::async, [&, w = waiting] { return set->Recover(w); });
  // The fixture's own starts account for two entries, so four means two more builds have been
  // journalled. The loop gives up after 500 rounds rather than hang.
  for (int i = 0; i < 500 && s.Journal().size() < 4; ++i) std::this_thread::sleep_for(1ms);
  stop_waiting();
  got = recovery.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  EXPECT_EQ(base::As<transportSetError>(got.error()), nullptr);
  EXPECT_EQ(s.Files().size(), 2u);
}

TEST(TransportSet, AfterStopNothingIsBuilt) {
  Slots s;
  auto set = newLiveTransportSet(*s.main, s.udp.get(), s.d);
  set->Stop();
  set->Stop();
  EXPECT_TRUE(s.Files().empty()) << "both tunnels stopped";
  // Counted after the stop, so that any build by the three calls below would show.
  const std::size_t builds = s.Journal().size();
  EXPECT_TRUE(base::Is(s.main->swapTo("NEW").error(), errTransportGenerationStopped));
  EXPECT_TRUE(base::Is(s.udp->swapTo("NEW").error(), errTransportGenerationStopped));
  // The message is the bare one, without the slot prefix that a failed recovery carries.
  EXPECT_EQ(set->Recover(base::Context::Background()).error().message(),
            "transport generation stopped");
  EXPECT_EQ(s.Journal().size(), builds);
}

}  // namespace
}  // namespace trelm::supervisor::detail
