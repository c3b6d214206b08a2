/*
 * Runs the whole rewrite against a real temporary file and a simulated machine whose clock moves
 * only when the code sleeps, so long waits cost no real time. Each test sets when the simulated
 * server binds, or who else is there, then checks the returned error, the file left on disk and
 * often the number of restarts. BreakingHost ties binding to the file's contents, which lets a
 * test tell a bad new config from a good old one.
 */
#include "serverhost/safe_rewrite.h"

#include <gtest/gtest.h>

#include <map>

#include "base/file.h"

namespace trelm::serverhost {
namespace {

// Both configs listen on 443 and differ only in the users list, so the ports to confirm stay the
// same while the file's contents show which one is in place.
const std::string kPrevious = R"({"inbounds": [{"type": "vless", "listen_port": 443}]})";
const std::string kNext = R"({"inbounds": [{"type": "vless", "listen_port": 443, "users": []}]})";

// A machine whose server binds `bind_after` seconds after each restart (never when negative),
// with optional foreign holders and retrying units.
class SimulatedHost : public serverHost {
 public:
  int bind_after = 0;
  std::vector<portHolder> foreign;
  std::vector<std::string> retrying;
  int restarts = 0;
  // Simulated clock: reset by Restart and advanced by Sleep alone.
  int seconds_since_restart = 0;

  base::Result<std::vector<portHolder>> Holders(const srvgen::Listener& listener) override {
    queried.push_back(listener.Text());
    // The port is not looked at, so a foreign holder is reported for every listener asked about.
    std::vector<portHolder> holders = foreign;
    // Before the first restart the simulated server holds nothing, so the checks made before
    // writing see free ports unless a test adds a foreign holder.
    if (restarts > 0 && bind_after >= 0 && seconds_since_restart >= bind_after) {
      holders.push_back({.PID = 100, .Process = "sing-box", .Unit = "trelm-server.service"});
    }
    return holders;
  }
  base::Result<std::vector<std::string>> RetryingSingboxUnits() override { return retrying; }
  base::Status Restart() override {
    ++restarts;
    seconds_since_restart = 0;
    return base::Ok();
  }
  void Sleep(std::chrono::milliseconds d) override {
    // Whole seconds only: the one-second pass adds 1, while a sleep under 1000 ms would add 0 and
    // the clock would stand still.
    seconds_since_restart += static_cast<int>(d.count() / 1000);
    slept_seconds += static_cast<int>(d.count() / 1000);
  }

  std::vector<std::string> queried;
  int slept_seconds = 0;
};

struct Fixture {
  base::TempDir dir;
  std::string path = dir.Join("sbserver.json");
  // The file starts as kPrevious even where a test passes another text as previous; the rewrite
  // works from its argument and does not read the file.
  Fixture() { EXPECT_TRUE(base::WriteFileAtomic(path, kPrevious)); }
  std::string contents() const { return *base::ReadFile(path); }
};

// Besides the exact message, each refusal must leave the file untouched and the server not
// restarted, which is what "nothing was changed" promises.
TEST(SafeRewrite, RefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::string previous;
    std::vector<portHolder> foreign;
    std::vector<std::string> retrying;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"previous not json", "nope", {}, {},
       "reading PATH: invalid character 'o' in literal null (expecting 'u')"},
      {"no listeners", R"({"inbounds": []})", {}, {},
       "reading PATH: the server config has no listening inbounds"},
      {"retrying unit", kPrevious, {}, {"other-box.service", "b.service"},
       "another sing-box service on this machine is starting or retrying: other-box.service, "
       "b.service. It can take trelm's ports while the trelm server restarts and leave it down. "
       "Stop it first (sudo systemctl disable --now other-box.service b.service) and run this "
       "again. Nothing was changed"},
      {"foreign holder", kPrevious, {{.PID = 9, .Process = "nginx", .Unit = "nginx.service"}}, {},
       "tcp/443 is held by nginx (pid 9, nginx.service), not by the trelm server. Stop it first "
       "and run this again. Nothing was changed"},
      {"holder without a unit", kPrevious, {{.PID = 9, .Process = "python3", .Unit = ""}}, {},
       "tcp/443 is held by python3 (pid 9), not by the trelm server. Stop it first and run this "
       "again. Nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SimulatedHost host;
    host.foreign = c.foreign;
    host.retrying = c.retrying;
    auto done = rewriteServerConfigSafely(f.path, c.previous, kNext, host);
    ASSERT_FALSE(done);
    std::string want = c.error;
    // The temporary path differs on each run, so the table writes PATH and the real path is put in
    // before comparing.
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, f.path);
    EXPECT_EQ(done.error().message(), want);
    EXPECT_EQ(f.contents(), kPrevious);
    EXPECT_EQ(host.restarts, 0);
  }
}

TEST(SafeRewrite, ServerThatBindsAfterFiveSecondsIsConfirmedAfterThreeCleanPasses) {
  Fixture f;
  SimulatedHost host;
  // Passes at 1 to 4 seconds find no holder and keep the count at zero. The wait then ends on the
  // seventh pass, well before the limit of 16.
  host.bind_after = 5;
  ASSERT_TRUE(rewriteServerConfigSafely(f.path, kPrevious, kNext, host));
  EXPECT_EQ(f.contents(), kNext);
  EXPECT_EQ(host.restarts, 1);
  EXPECT_EQ(host.slept_seconds, 7);  // clean at 5, 6 and 7
}

TEST(SafeRewrite, ServerThatNeverListensGetsThePreviousFileBack) {
  Fixture f;
  SimulatedHost host;
  // A negative value keeps the port unheld after both restarts, so the rollback fails its
  // confirmation too and the message carries the same problem twice.
  host.bind_after = -1;
  auto done = rewriteServerConfigSafely(f.path, kPrevious, kNext, host);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "the trelm server did not come back: nothing is listening on tcp/443. The previous "
            "config was restored, but the server is still not back (the trelm server did not come "
            "back: nothing is listening on tcp/443); check sudo systemctl status "
            "trelm-server.service");
  EXPECT_EQ(f.contents(), kPrevious);
  // One restart for the new file and one for the restored one.
  EXPECT_EQ(host.restarts, 2);
}

// The new file breaks the server; the previous one brings it back.
class BreakingHost : public SimulatedHost {
 public:
  std::string path;
  base::Result<std::vector<portHolder>> Holders(const srvgen::Listener& l) override {
    // Decided again on each query from what is on disk: kNext never binds, anything else binds at
    // once. The read result is dereferenced unchecked, so path must be set before the host is
    // used.
    bind_after = *base::ReadFile(path) == kNext ? -1 : 0;
    return SimulatedHost::Holders(l);
  }
};

// The first restart uses up all its passes under kNext; after the rollback three clean passes are
// enough. The call still fails, but with the message that the old config is running.
TEST(SafeRewrite, RestoredServerRunningAgainSaysSo) {
  Fixture f;
  BreakingHost host;
  host.path = f.path;
  auto done = rewriteServerConfigSafely(f.path, kPrevious, kNext, host);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "the trelm server did not come back: nothing is listening on tcp/443. The previous "
            "config was restored and the server is running with it; nothing else changed");
  EXPECT_EQ(f.contents(), kPrevious);
}

TEST(SafeRewrite, UdpListenersAreAskedAsUdp) {
  Fixture f;
  SimulatedHost host;
  const std::string hy2 = R"({"inbounds": [{"type": "hysteria2", "listen_port": 8443}]})";
  ASSERT_TRUE(rewriteServerConfigSafely(f.path, hy2, kNext, host));
  // The first query comes from the check before the restart, so this shows the protocol was
  // already taken from the hysteria2 inbound there.
  EXPECT_EQ(host.queried.front(), "udp/8443");
}

}  // namespace
}  // namespace trelm::serverhost
