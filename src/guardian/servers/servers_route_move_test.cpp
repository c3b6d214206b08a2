/*
 * Exercises the add action when the link belongs to a server already in the list, then the busy
 * flag and the probe action. A move rewrites the existing entry, may rename it, and tells the move
 * watch when there is one. The flag tests hold flag_ from outside to see which requests it blocks,
 * while the probe tests park the fake probe on a condition variable to observe requests that
 * overlap. In those the request runs on a second thread, and it must be released before the test
 * can end.
 */
#include "guardian/servers/servers_route_fixture.h"

namespace trelm::guardian {
namespace {

// Two moves in a row on one entry: first the address changes under the same user, then the user
// changes at the same address. The list must hold one entry after each.
TEST_F(ServersRouteTest, AddOfAKnownDeploymentMovesIt) {
  watch_ = std::make_shared<FakeWatch>();
  const std::string old_link = Reality(kUser, "203.0.113.1");
  Put("servers:\n    - name: 203.0.113.1\n      link: " + old_link +
      "\n      udp: hysteria2://pw@203.0.113.1:8443/\ncurrent: 203.0.113.1\n");

  const std::string moved = Reality(kUser, "198.51.100.7");
  auto body = Body(Post({{"action", "add"}, {"link", moved}}));
  EXPECT_EQ(body["added"], "198.51.100.7");
  EXPECT_EQ(body["moved"], true);
  EXPECT_EQ(body["renamed_from"], "203.0.113.1");
  EXPECT_EQ(body["move_recovery"], true) << "the moved server is the current one";
  auto list = setup::ListServers(files_.config_path);
  ASSERT_EQ(list->servers.size(), 1u);
  EXPECT_EQ(list->servers[0].link, moved);
  EXPECT_EQ(list->servers[0].udp, "hysteria2://pw@198.51.100.7:8443/") << "the UDP link follows the host";
  EXPECT_EQ(list->current, "198.51.100.7");

  const std::string rotated = Reality(kOtherUser, "198.51.100.7");
  // Here the request gives a name, and it wins over the name derived from the host.
  auto again = Body(Post({{"action", "add"}, {"name", "home"}, {"link", rotated}}));
  EXPECT_EQ(again["moved"], true);
  EXPECT_EQ(again["added"], "home");
  list = setup::ListServers(files_.config_path);
  ASSERT_EQ(list->servers.size(), 1u);
  EXPECT_EQ(list->servers[0].link, rotated) << "the newer credential is kept";
}

TEST_F(ServersRouteTest, AMoveWhoseRenameFailsKeepsTheOldName) {
  const std::string old_link = Reality(kUser, "203.0.113.1");
  Put("servers:\n    - name: 203.0.113.1\n      link: " + old_link + "\n    - name: taken\n      link: " + kOsaka +
      "\ncurrent: taken\n");
  // "TAKEN" collides with the entry "taken" because names compare without case. The link still
  // moves to the new address; just the rename is dropped, so added reports the old name.
  auto body = Body(Post({{"action", "add"}, {"name", "TAKEN"}, {"link", Reality(kUser, "198.51.100.7")}}));
  EXPECT_EQ(body["moved"], true);
  EXPECT_EQ(body["added"], "203.0.113.1");
  EXPECT_FALSE(body.contains("renamed_from"));
  EXPECT_FALSE(body.contains("move_recovery")) << "no tunnel watch";
}

TEST_F(ServersRouteTest, TheFlagRefusesEveryPostWhileHeld) {
  Put(TwoServers());
  auto held = flag_.TryTake();
  ASSERT_TRUE(held.held());
  // Two of these bodies would be refused in their own right: an add without a link and a bare
  // string. A 409 for them too shows that the flag is checked before the body is judged.
  for (json body : {json{{"action", "probe"}}, json{{"name", "Osaka"}}, json{{"action", "add"}}, json("garbage")}) {
    auto reply = Post(body);
    EXPECT_EQ(reply.status, 409) << body;
    EXPECT_EQ(Body(reply), json({{"code", "servers_switch_busy"}}));
  }
  EXPECT_EQ(Get().status, 200) << "a list takes no flag";
  EXPECT_EQ(Contents(), TwoServers());
  held.Release();
  EXPECT_EQ(Post({{"action", "remove"}, {"name", "Osaka"}}).status, 200);
  EXPECT_TRUE(flag_.TryTake().held()) << "released after the answer";
}

// Overlap is proven by counting: no probe returns until release is set, so waiting can reach 2
// just when both run at once. A route that probed one after another would stop at 1 and time out.
TEST_F(ServersRouteTest, ProbesRunSideBySideAndLeaveTheFlagFree) {
  // Entry c has a link without a host, so the probe function is not called for it and the expected
  // count is 2, not 3.
  Put("servers:\n    - name: a\n      link: trojan://pw@a.example:443\n    - name: b\n      link: "
      "trojan://pw@b.example:443\n    - name: c\n      link: not a link\ncurrent: a\n");
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  probe_ = [&](const std::string& host, int port) -> base::Result<coreapi::ProbeResult> {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // The wait is bounded so that a broken test ends instead of hanging. ADD_FAILURE is used
    // because a fatal assertion cannot return from a lambda that yields a value.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; })) {
      ADD_FAILURE() << "the probe of " << host << " was never released";
      return base::Fail(base::Error("probe never released"));
    }
    // A failed call means nothing was measured, which the answer keeps apart from a server
    // measured as unreachable.
    if (host == "b.example") return base::Fail(base::Error("dial unix: no such file"));
    return coreapi::ProbeResult{.Host = host, .Port = port, .Reachable = true, .RTTMS = 12};
  };
  const auto release_probes = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  auto probing = std::async(std::launch::async, [&] { return Post({{"action", "probe"}}); });
  // Released on every way out, before the future's end waits for the probes.
  base::Defer released_at_exit(release_probes);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; }))
        << "both probes are in flight at once";
  }
  // Both probes have started by now, so the other thread has already built the route and this call
  // finds it ready.
  EXPECT_EQ(Post({{"action", "add"}, {"name", "d"}, {"link", "trojan://pw@d.example:443"}}).status, 200)
      << "an edit while the probe runs is not refused";
  release_probes();
  ASSERT_EQ(probing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the probe answered";
  auto reply = probing.get();
  ASSERT_EQ(reply.status, 200);
  auto servers = Body(reply)["servers"];
  EXPECT_EQ(servers[0]["probe"], json::parse(R"({"measured":true,"reachable":true,"rtt_ms":12})"));
  EXPECT_EQ(servers[1]["probe"], json::parse(R"j({"measured":false,"reachable":false,
      "error":"could not measure (is trelm running?)","error_code":"core_unreachable"})j"));
  EXPECT_EQ(servers[2]["probe"], json::parse(R"({"measured":false,"reachable":false,
      "error":"no host could be parsed out of the link","error_code":"link_unparsed"})"));
}

// probe_ is left empty, so the action answers 501 as a whole and not with an error per server.
TEST_F(ServersRouteTest, ProbeWithoutAProbeFunction) {
  Put(TwoServers());
  auto reply = Post({{"action", "probe"}});
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(Body(reply), json({{"error", "probe unavailable"}}));
}

}  // namespace
}  // namespace trelm::guardian
