/*
 * Checks confirmServerStarted against a fake host whose clock moves only when the code under test
 * sleeps, so a start that takes seconds is played out at once. A table pairs server configs and
 * port holders with the exact message expected. Two closing checks look at the order and number of
 * the port queries, and at a core document that does not exist.
 */
#include "serverhost/server_start.h"

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"

namespace trelm::serverhost {
namespace {

// A machine whose server holds its ports from `binds_after` seconds on (never when negative),
// beside whatever foreign holders it is given.
class StartedHost : public serverHost {
 public:
  int binds_after = 0;
  std::vector<portHolder> foreign;
  // Seconds slept so far, not wall time; Holders compares it with binds_after.
  int seconds = 0;
  std::vector<std::string> queried;

  // The list is built anew for each query, so the server's own entry is added beside the foreign
  // ones and not kept in `foreign`. With binds_after 5 the server is absent at second 4 and
  // present at second 5; with -1 the first condition fails at any time.
  base::Result<std::vector<portHolder>> Holders(const srvgen::Listener& listener) override {
    queried.push_back(listener.Text());
    std::vector<portHolder> holders = foreign;
    if (binds_after >= 0 && seconds >= binds_after) {
      holders.push_back({.PID = 100, .Process = "sing-box", .Unit = "trelm-server.service"});
    }
    return holders;
  }
  base::Result<std::vector<std::string>> RetryingSingboxUnits() override { return std::vector<std::string>{}; }
  base::Status Restart() override { return base::Ok(); }
  // The division drops what is below a second: a wait of 1500 ms adds 1, and one of 500 ms adds 0.
  void Sleep(std::chrono::milliseconds d) override { seconds += static_cast<int>(d.count() / 1000); }
};

const serverConfig kRealityUDP{.Type = "reality", .Port = 443, .Link = "vless://u@h:443", .UDPLink = "hysteria2://p@h:443"};
// Port stays unset: for brook the port is taken from Listen, so `:9999` is looked up as tcp/9999.
const serverConfig kBrook{.Type = "brook", .Listen = ":9999", .Password = "p"};
const std::string kDoc = R"({"inbounds": [{"type": "vless", "listen_port": 443}, {"type": "hysteria2", "listen_port": 443}]})";

// `server up` and `server start` say the server started only once it holds every port; a
// server that does not gets one line naming the port and where to look.
TEST(ServerStart, ConfirmedOnlyOnceEveryPortIsHeldByTheServer) {
  base::TempDir dir;
  const std::string doc = dir.Join("sbserver.json");
  ASSERT_TRUE(base::WriteFileAtomic(doc, kDoc));
  const std::string hint = "; see why with: sudo trelm server logs -n 50";
  struct Case {
    std::string name;
    serverConfig cfg;
    int binds_after;
    std::vector<portHolder> foreign;
    std::string error;  // empty: confirmed
  };
  const std::vector<Case> cases = {
      {"reality with its UDP lane", kRealityUDP, 0, {}, ""},
      {"binds after 5 s", kRealityUDP, 5, {}, ""},
      {"never listens", kRealityUDP, -1, {}, "the trelm server did not start: nothing is listening on tcp/443" + hint},
      {"brook never listens", kBrook, -1, {}, "the trelm server did not start: nothing is listening on tcp/9999" + hint},
      {"a foreign program beside it", kBrook, 0, {{.PID = 9, .Process = "nginx", .Unit = "nginx.service"}},
       "the trelm server did not start: tcp/9999 is held by nginx (pid 9, nginx.service)" + hint},
      {"brook without a port", {.Type = "brook", .Listen = "host", .Password = "p"}, 0, {},
       "could not check that the trelm server started: the port could not be derived from listen=\"host\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartedHost host;
    host.binds_after = c.binds_after;
    host.foreign = c.foreign;
    const auto confirmed = confirmServerStarted(c.cfg, doc, host);
    // Success is mapped to the empty string, so one comparison covers both the outcome and the
    // exact text.
    EXPECT_EQ(confirmed ? "" : confirmed.error().message(), c.error);
  }
  StartedHost both;
  ASSERT_TRUE(confirmServerStarted(kRealityUDP, doc, both));
  // The server holds both ports from the first look, yet three rounds are expected: one good look
  // is not enough to confirm a start. Within a round tcp comes before udp.
  EXPECT_EQ(both.queried, (std::vector<std::string>{"tcp/443", "udp/443", "tcp/443", "udp/443", "tcp/443", "udp/443"}));

  StartedHost no_doc;
  const auto missing = confirmServerStarted(kRealityUDP, dir.Join("absent.json"), no_doc);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("could not check that the trelm server started: reading " +
                                                    dir.Join("absent.json") + ": "))
      << missing.error().message();
}

}  // namespace
}  // namespace trelm::serverhost
