/*
 * Follows a change from the request to the places it must reach: the configuration file, the Core,
 * the move watch, the fleet record and the log. A switch records the choice in the file, calls the
 * fake switch_to, and then keeps the choice or puts the old one back depending on the error's tag.
 * Other tests break one stage, such as the write or the list in the reply, and check what the
 * remaining stages do. Decoding of the request and concurrent edits under the shared lock are
 * covered at the end.
 */
#include "guardian/servers/servers_route_fixture.h"

#include "base/thread.h"

namespace trelm::guardian {
namespace {

// The tag sits in the cause while the message is neutral text, so an outcome such as arm_failed
// can come just from a search of the cause chain.
base::Status Tagged(const base::Sentinel& tag) {
  base::Error err("switching failed for the test");
  err.WithCause(base::Error(tag));
  return base::Fail(std::move(err));
}

// One row of the switch table: what the Core reports and answers, then what the reply and the file
// must show.
struct SwitchCase {
  std::string name;
  bool core_running;
  base::Status result;
  std::string outcome;  // empty: applied
  std::string current_after;
};

TEST_F(ServersRouteTest, SwitchOutcomesWithAFakeCore) {
  // The two arm_failed rows differ just in whether a Core runs. Without one, nothing carries
  // traffic on tokyo and Osaka stays recorded; with one, the Core is still on tokyo and the file
  // returns to it. When the Core's state is unknown, or the error has no tag, the new choice
  // stays.
  const SwitchCase cases[] = {
      {"committed", true, base::Ok(), "", "Osaka"},
      {"no Core running: the choice stays recorded", false, Tagged(coreapi::ErrSwitchArmFailed), "arm_failed",
       "Osaka"},
      {"the Core refused the arm", true, Tagged(coreapi::ErrSwitchArmFailed), "arm_failed", "tokyo"},
      {"not healthy, rolled back", true, Tagged(coreapi::ErrSwitchRolledBack), "rolled_back", "tokyo"},
      {"rollback failed: the Core's server is unknown, the choice stays", true,
       Tagged(coreapi::ErrSwitchRollbackFailed), "rollback_failed", "Osaka"},
      {"commit failed: unknown until the dead-man guard fires", true, Tagged(coreapi::ErrSwitchCommitFailed),
       "commit_failed", "Osaka"},
      {"untagged", true, base::Fail(base::Error("boom")), "servers_hot_switch_failed", "Osaka"},
  };
  watch_ = std::make_shared<FakeWatch>();
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each row, since a row that ends on Osaka would otherwise leave the next one
    // starting there.
    Put(TwoServers());
    live_ = c.core_running ? std::optional(CoreLiveStatus{.ServerHost = "tokyo.example"}) : std::nullopt;
    switch_result_ = c.result;
    switched_.clear();
    // Spaces are trimmed and case is ignored, so " osaka " finds Osaka. The reply, the Core and
    // the watch get the stored spelling.
    auto reply = Post({{"name", " osaka "}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    json want = {{"name", "Osaka"}, {"host", "osaka.example"}, {"applied", c.outcome.empty()}};
    if (!c.outcome.empty()) want["outcome"] = c.outcome;
    // The answer names the server traffic stayed on whenever the choice was put back to it.
    if (c.current_after == "tokyo") want["kept"] = "tokyo";
    EXPECT_EQ(Body(reply), want);
    EXPECT_THAT(switched_, ElementsAre("Osaka " + kOsaka + " "));
    EXPECT_EQ(Current(), c.current_after);
    // The watch collects over all rows, so the last entry belongs to this one. It is told of
    // failed switches as well as applied ones.
    EXPECT_EQ(watch_->switches.back(), "Osaka osaka.example " + (c.outcome.empty() ? "applied" : c.outcome));
  }
}

TEST_F(ServersRouteTest, SwitchToAnUnknownNameTouchesNothing) {
  Put(TwoServers());
  auto reply = Post({{"name", "nara"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Body(reply), json({{"code", "servers_unknown_name"}}));
  EXPECT_TRUE(switched_.empty()) << "the Core is not contacted";
  EXPECT_EQ(Contents(), TwoServers());
}

TEST_F(ServersRouteTest, SwitchOpensEnvelopesAndPicksTheFirstOfDuplicateNames) {
  // The request "A" matches "a" without case, and the first match wins even though the second
  // entry has the exact spelling. The Core receives the decoded link, not the envelope stored in
  // the file. The current name b fits no entry, and the switch works all the same.
  Put("servers:\n    - name: a\n      link: " + trelmlink::Encode("trojan://pw@first.example:443") +
      "\n    - name: A\n      link: trojan://pw@second.example:443\ncurrent: b\n");
  auto body = Body(Post({{"name", "A"}}));
  EXPECT_EQ(body["name"], "a");
  EXPECT_EQ(body["host"], "first.example");
  EXPECT_THAT(switched_, ElementsAre("a trojan://pw@first.example:443 "));
}

TEST_F(ServersRouteTest, AFileThatCannotBeWrittenIsTheGuardiansFailure) {
  // Must come before the folder is made, because Put stores the file through the same atomic write
  // that the folder then blocks.
  Put(TwoServers());
  // A folder where the side file goes: the edit is allowed, but it cannot be stored.
  ASSERT_EQ(::mkdir((files_.config_path + ".tmp").c_str(), 0700), 0);
  // Each edit is valid in itself, so the 500 can come just from storing it. The last one is a
  // switch: the choice has to be stored before the Core is called, hence no call is recorded.
  const json edits[] = {
      {{"action", "remove"}, {"name", "Osaka"}},
      {{"action", "rename"}, {"name", "Osaka"}, {"new_name", "nara"}},
      {{"action", "replace"}, {"name", "Osaka"}, {"link", kTokyo}},
      {{"action", "add"}, {"name", "kyoto"}, {"link", "trojan://pw@k:443"}},
      {{"name", "Osaka"}},
  };
  for (const json& body : edits) {
    auto reply = Post(body);
    EXPECT_EQ(reply.status, 500) << body;
    EXPECT_EQ(Body(reply), json({{"code", "servers_write_failed"}})) << body;
  }
  EXPECT_EQ(Contents(), TwoServers());
  EXPECT_TRUE(switched_.empty());
}

TEST_F(ServersRouteTest, AStoredEditWhoseListFailsStillAnswersSuccess) {
  watch_ = std::make_shared<FakeWatch>();
  Put(TwoServers());
  // The file becomes unreadable between the stored edit and the reply's list.
  watch_->on_rename = [this] { ASSERT_TRUE(base::WriteFileAtomic(files_.config_path, "- not a mapping\n").has_value()); };
  // Capture starts before the request so that the line logged while it is served is caught.
  base::LogCapture log;
  auto reply = Post({{"action", "rename"}, {"name", "Osaka"}, {"new_name", "nara"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The list cannot be built from the broken file, yet the reply still names the configuration
  // path.
  EXPECT_EQ(Body(reply)["config_path"], files_.config_path);
  EXPECT_EQ(issue_soon_, 1) << "the change was stored, so the fleet hears of it";
  EXPECT_THAT(watch_->renames, ElementsAre("Osaka->nara"));
  // The current server would be read from that same file, so the log says unknown.
  EXPECT_THAT(log.Text(), HasSubstr("guardian_server_renamed name=\"nara\" current=unknown"));
}

TEST_F(ServersRouteTest, TheFleetAdministratorRecordFollowsARename) {
  const std::string old_link = Reality(kUser, "203.0.113.1");
  Put("servers:\n    - name: tokyo\n      link: " + kTokyo + "\n    - name: 203.0.113.1\n      link: " + old_link +
      "\ncurrent: tokyo\n");
  const std::string fleet = dir_.Join("fleet");
  ASSERT_EQ(::mkdir(fleet.c_str(), 0700), 0);
  // The two records are found in different ways. "Tokyo" matches the configured tokyo by name
  // without case. "gone" matches no name, but its match_key is made of the pbk and sid that
  // Reality puts in a link, PubKey1 and 6ba8.
  const json admin = {{"fleet_id", "f1"},
                      {"sign_priv", base::kBase64Std.Encode(std::string(64, 'k'))},
                      {"servers",
                       {{{"id", "s1"}, {"name", "Tokyo"}, {"ssh", "root@t"}},
                        {{"id", "s2"}, {"name", "gone"}, {"ssh", "root@r"}, {"match_key", "reality:PubKey1:6ba8"}}}},
                      {"members", json::array()}};
  ASSERT_TRUE(base::WriteFileAtomic(fleet + "/admin.json", admin.dump(2) + "\n").has_value());

  ASSERT_EQ(Post({{"action", "rename"}, {"name", "tokyo"}, {"new_name", "kyoto"}}).status, 200);
  ASSERT_EQ(Post({{"action", "add"}, {"link", Reality(kUser, "198.51.100.7")}}).status, 200) << "a move renames too";
  auto stored = json::parse(base::ReadFile(fleet + "/admin.json").value_or("{}"));
  EXPECT_EQ(stored["servers"][0]["name"], "kyoto") << "found by name";
  EXPECT_EQ(stored["servers"][1]["name"], "198.51.100.7") << "found by the deployment key";
  EXPECT_EQ(stored["servers"][0]["ssh"], "root@t") << "other fields stay";
  EXPECT_EQ(stored["fleet_id"], "f1");
  struct stat info {};
  ASSERT_EQ(::stat((fleet + "/admin.json").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: the rewritten record is readable
  // and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Just the first JSON value is read, so a second one after it does no harm. An unknown key, empty
// or cut-off text and a wrong type fail the decoding, whereas a null for enabled counts as not
// given.
TEST_F(ServersRouteTest, RequestDecoding) {
  EXPECT_EQ(DecodeServersRequest(R"( {"action":"add","enabled":false} {"x":1})")->Enabled, std::optional<bool>(false));
  EXPECT_FALSE(DecodeServersRequest(R"({"action":"add","extra":1})"));
  EXPECT_FALSE(DecodeServersRequest(""));
  EXPECT_FALSE(DecodeServersRequest(R"({"action":"add")"));
  EXPECT_FALSE(DecodeServersRequest(R"({"name":5})"));
  EXPECT_FALSE(DecodeServersRequest(R"({"enabled":null})")->Enabled.has_value());
}

// Twenty edits at once from two editors that share the configuration file (the servers route
// and another Guardian editor, as the rules route or the tunnel watch are): with the one
// edit lock none of them is lost.
TEST_F(ServersRouteTest, ConcurrentEditsThroughTheLockLoseNone) {
  Put("# header\nservers: []\ncurrent: \"\"\n");
  // A starting gate: both threads spin on it, so neither gets through its edits before the other
  // has begun.
  std::atomic<bool> go{false};
  // This thread alone calls Post, so the fixture's route is built on one thread; the other editor
  // works on the file directly.
  base::Thread route_client([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) {
      auto reply = Post({{"action", "add"}, {"name", "route" + std::to_string(i)},
                         {"link", "trojan://pw@r" + std::to_string(i) + ".example:443"}});
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
  });
  base::Thread other_editor([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) {
      // Held for the whole edit, since AddServer reads the file, changes it and writes it back. It
      // is released at the end of each round, which lets the two editors alternate.
      auto edit = lock_.Hold();
      EXPECT_TRUE(setup::AddServer(files_.config_path, "other" + std::to_string(i),
                                   "trojan://pw@o" + std::to_string(i) + ".example:443", "")
                      .has_value());
    }
  });
  go = true;
  route_client.Join();
  other_editor.Join();
  auto names = Names();
  // The count rules out duplicates and strays; the loop below then shows that none of the twenty
  // names is missing.
  EXPECT_EQ(names.size(), 20u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_THAT(names, ::testing::Contains("route" + std::to_string(i)));
    EXPECT_THAT(names, ::testing::Contains("other" + std::to_string(i)));
  }
  EXPECT_TRUE(Contents().starts_with("# header\n"));
}

}  // namespace
}  // namespace trelm::guardian
