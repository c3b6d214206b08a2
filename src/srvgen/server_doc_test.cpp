/*
 * Runs the document functions on small JSON literals and compares the returned bytes, states and
 * error messages. Unchanged input is checked by exact string equality, which works because
 * encoding rewrites the literals' layout. The single-user functions, tested on their own first,
 * then serve as the reference for the batch ones: OneAtATime chains them, and the batch must give
 * the same document and count.
 */
#include "srvgen/server_doc.h"

#include "srvgen/generate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace trelm::srvgen {
namespace {

// Written with unsorted keys and several members to a line, so any re-encoding would alter it; a
// result equal to kDoc therefore shows that the input itself came back. It has no route, and both
// inbounds use port 443.
const std::string kDoc = R"({
  "inbounds": [
    {"type": "vless", "listen_port": 443, "users": [{"uuid": "a", "flow": "xtls-rprx-vision"}]},
    {"type": "hysteria2", "listen_port": 443, "users": [{"password": "p1"}]}
  ],
  "outbounds": [{"type": "direct", "tag": "direct"}]
})";

TEST(ServerDocHarden, StatesAndReplacement) {
  EXPECT_EQ(*HardenState(kDoc), "no_rules");
  auto hardened = Harden(kDoc);
  ASSERT_TRUE(hardened) << hardened.error().message();
  EXPECT_TRUE(hardened->changed);
  EXPECT_EQ(*HardenState(hardened->doc), "hardened");
  // Feeds Harden its own output, which must be recognised as hardened after a full round of
  // encoding and parsing.
  auto again = Harden(hardened->doc);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->doc, hardened->doc);

  const std::string custom =
      R"({"inbounds": [], "route": {"rules": [{"action": "reject", "port": [22]}]}})";
  EXPECT_EQ(*HardenState(custom), "custom");
  EXPECT_EQ(*HardenState(R"({"inbounds": [], "route": {"rules": []}})"), "no_rules");
  EXPECT_EQ(HardenState(R"({"outbounds": []})").error().message(),
            "not a sing-box server config (no inbounds)");
  // Valid JSON that is not an object fails as well as text that does not parse.
  EXPECT_FALSE(HardenState("[1]"));
  EXPECT_FALSE(Harden("not json"));
}

// The input puts z before inbounds, so the expected prefix holds only if the keys are sorted.
TEST(ServerDocHarden, WritesSortedKeysEscapedAndIndented) {
  auto hardened = Harden(R"({"z": "<&>", "inbounds": []})");
  ASSERT_TRUE(hardened);
  EXPECT_TRUE(hardened->doc.starts_with("{\n  \"inbounds\": [],\n  \"route\": {\n    \"final\": \"direct\","))
      << hardened->doc;
  EXPECT_NE(hardened->doc.find("\"z\": \"\\u003c\\u0026\\u003e\""), std::string::npos);
}

TEST(ServerDocUsers, RealityUsers) {
  auto added = AddRealityUser(kDoc, "b");
  ASSERT_TRUE(added);
  EXPECT_TRUE(*HasRealityUser(*added, "b"));
  // Adding a uuid that is already there is a success with the same bytes, while removing an absent
  // one below is an error.
  EXPECT_EQ(*AddRealityUser(*added, "b"), *added);
  auto removed = RemoveRealityUser(*added, "a");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*HasRealityUser(*removed, "a"));
  EXPECT_EQ(RemoveRealityUser(*removed, "a").error().message(), "uuid a 不存在");
  // The two failures are told apart: here the inbounds array exists but holds no vless entry, and
  // in the next check there is no array at all.
  EXPECT_EQ(AddRealityUser(R"({"inbounds": [{"type": "hysteria2"}]})", "x").error().message(),
            "配置里没有 vless(reality)入站");
  EXPECT_EQ(AddRealityUser(R"({"x": 1})", "x").error().message(), "配置缺 inbounds");
  // The inbound has no users key, so the edit has to create the array.
  auto created = AddRealityUser(R"({"inbounds": [{"type": "vless"}]})", "n");
  ASSERT_TRUE(created);
  EXPECT_TRUE(*HasRealityUser(*created, "n"));
}

TEST(ServerDocUsers, Hysteria2Users) {
  EXPECT_EQ(AddHysteria2User(kDoc, "").error().message(), "hysteria2 password 为空");
  EXPECT_EQ(*AddHysteria2User(kDoc, "p1"), kDoc);
  auto added = AddHysteria2User(kDoc, "p2");
  ASSERT_TRUE(added);
  EXPECT_NE(*added, kDoc);
  EXPECT_EQ(*RemoveHysteria2User(kDoc, "absent"), kDoc);
  const std::string only_vless = R"({"inbounds": [{"type": "vless"}]})";
  // With nowhere to put the password the call still succeeds and hands back the input, unlike
  // AddNamedHysteria2User.
  EXPECT_EQ(*AddHysteria2User(only_vless, "p"), only_vless);
}

// A person's own hysteria2 user goes with that person alone: the server's unnamed user keeps
// serving even when an older share record carries its password.
TEST(ServerDocUsers, NamedHysteria2UsersComeAndGoAlone) {
  auto added = AddNamedHysteria2User(kDoc, "alice", "pa");
  ASSERT_TRUE(added) << added.error().message();
  // The literal's line breaks and spaces are part of the check: a user's members sit five levels
  // deep, at ten spaces, and its closing brace at eight.
  EXPECT_NE(added->find(R"({
          "name": "alice",
          "password": "pa"
        })"), std::string::npos) << *added;
  EXPECT_NE(added->find(R"("password": "p1")"), std::string::npos);

  // Each of these two calls gets one half right: p1 belongs to the unnamed user, and pa belongs to
  // alice, not bob. Neither may remove anything.
  EXPECT_EQ(*RemoveNamedHysteria2User(*added, "alice", "p1"), *added);
  EXPECT_EQ(*RemoveNamedHysteria2User(*added, "bob", "pa"), *added);
  // Removing by name and password must give the same bytes as removing by password alone, since
  // only alice holds pa.
  EXPECT_EQ(*RemoveNamedHysteria2User(*added, "alice", "pa"), *RemoveHysteria2User(*added, "pa"));
  EXPECT_NE(RemoveNamedHysteria2User(*added, "alice", "pa")->find(R"("password": "p1")"), std::string::npos);

  const std::string only_vless = R"({"inbounds": [{"type": "vless"}]})";
  EXPECT_EQ(*RemoveNamedHysteria2User(only_vless, "alice", "pa"), only_vless);
  // Calling error() directly relies on every one of these calls failing. The array document shows
  // that the parse failure is passed on with its own message.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {AddNamedHysteria2User(kDoc, "alice", "").error().message(), "a named hysteria2 user needs a name and a password"},
      {AddNamedHysteria2User(kDoc, "", "pa").error().message(), "a named hysteria2 user needs a name and a password"},
      {AddNamedHysteria2User(only_vless, "alice", "pa").error().message(), "the server config has no hysteria2 inbound"},
      {AddNamedHysteria2User(kDoc, "alice", "p1").error().message(), "that hysteria2 password is already a user's"},
      {AddNamedHysteria2User("[]", "alice", "pa").error().message(), "json: cannot unmarshal array into a server config"},
  };
  for (const auto& [got, want] : refusals) EXPECT_EQ(got, want);
}

TEST(ServerDocHarden, AFreshDocumentIsKeptByteForByteAndAnyOtherRouteIsReplaced) {
  auto reality = GenerateReality("203.0.113.7", "", 443);
  ASSERT_TRUE(reality);
  auto fresh = reality->ServerConfig();
  ASSERT_TRUE(fresh);
  // A generated config must already carry the hardened route in the encoder's layout, so Harden
  // returns it untouched.
  auto kept = Harden(*fresh);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->changed);
  EXPECT_EQ(kept->doc, *fresh);
  EXPECT_EQ(*HardenState(*fresh), "hardened");

  const std::string route = HardenedRouteJSON();
  const struct {
    const char* what;
    std::string doc;
    const char* state;
  } cases[] = {
      {"an extra member", R"({"inbounds": [], "route": )" + route.substr(0, route.size() - 1) + R"(, "x": 1}})",
       "custom"},
      {"the rules in another order", R"({"inbounds": [], "route": {"final": "direct", "rules": [{"action": "reject",
        "ip_is_private": true}, {"action": "resolve"}]}})",
       "custom"},
      {"an empty route", R"({"inbounds": [], "route": {}})", "no_rules"},
      {"a route that is not an object", R"({"inbounds": [], "route": 1})", "no_rules"},
      {"no route", R"({"inbounds": null})", "no_rules"},
  };
  for (const auto& c : cases) {
    // The fallback value turns an unexpected failure into a readable mismatch that names the case,
    // instead of dereferencing an empty result.
    EXPECT_EQ(HardenState(c.doc).value_or("error"), c.state) << c.what;
    auto replaced = Harden(c.doc);
    ASSERT_TRUE(replaced) << c.what;
    // Whatever the starting state, a custom route included, Harden must replace it and the outcome
    // must then be judged hardened.
    EXPECT_TRUE(replaced->changed) << c.what;
    EXPECT_EQ(*HardenState(replaced->doc), "hardened") << c.what;
  }
}

TEST(ServerDocUsers, EveryUserOfAUUIDGoesAndNumbersComeBackShortest) {
  // Uuid a appears twice and both entries must go, while b and the bare 7 are passed over. The
  // 1.50 is there to show how numbers are written back.
  const std::string doc =
      R"({"inbounds": [{"type": "vless", "listen_port": 443, "users": [{"uuid": "a"}, {"uuid": "b"}, {"uuid": "a"}, 7]}],
        "ratio": 1.50})";
  auto removed = RemoveRealityUser(doc, "a");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*HasRealityUser(*removed, "a"));
  EXPECT_TRUE(*HasRealityUser(*removed, "b"));
  // The newline right after 1.5 shows that the trailing zero is gone; there is no comma because
  // ratio sorts last. The port must stay 443, without a fraction.
  EXPECT_NE(removed->find("\"ratio\": 1.5\n"), std::string::npos) << *removed;
  EXPECT_NE(removed->find("\"listen_port\": 443,"), std::string::npos) << *removed;
  EXPECT_FALSE(removed->ends_with("\n"));
  auto last = RemoveRealityUser(R"({"inbounds": [{"type": "vless", "users": [{"uuid": "a"}]}]})", "a");
  ASSERT_TRUE(last);
  // Removing the last user leaves an empty array and does not drop the key.
  EXPECT_NE(last->find("\"users\": []"), std::string::npos) << *last;
}

// One user at a time, each edit's bytes the next one's input: what a batch must equal.
base::Result<FleetUsersEdit> OneAtATime(std::string doc, const std::vector<FleetUser>& users, bool add) {
  FleetUsersEdit edit{.doc = doc, .changed = 0};
  for (const FleetUser& user : users) {
    std::string next = edit.doc;
    if (add) {
      auto added = AddRealityUser(next, user.uuid);
      if (!added) return base::Fail(added.error());
      next = *added;
      if (!user.hy2_password.empty()) next = AddHysteria2User(next, user.hy2_password).value();
    } else {
      // RemoveRealityUser fails on an absent uuid where the batch just skips it, so presence is
      // asked first.
      auto present = HasRealityUser(next, user.uuid);
      if (!present) return base::Fail(present.error());
      if (*present) next = RemoveRealityUser(next, user.uuid).value();
      if (!user.hy2_password.empty()) next = RemoveHysteria2User(next, user.hy2_password).value();
    }
    // Comparing bytes is enough to count a change, because each edit returns its input exactly
    // when it did nothing.
    if (next != edit.doc) ++edit.changed;
    edit.doc = std::move(next);
  }
  return edit;
}

TEST(ServerDocUsers, ABatchGivesWhatItsUsersOneAtATimeGive) {
  const std::string without_hysteria2 = R"({"inbounds": [{"type": "vless", "users": "none yet"}]})";
  const std::string doubled =
      R"({"inbounds": [{"type": "vless", "users": [{"uuid": "a"}, 7, {"uuid": "a"}]},
                       {"type": "hysteria2", "users": [{"password": "p1"}, {"password": "p1"}]}]})";
  // Mixes repeats with new values. Adding to kDoc, which holds a and p1: {a, p1} and {a, ""}
  // change nothing, {b, ""} and {c, p3} are new, {b, p4} brings only a password, and d and e bring
  // only a uuid, so changed is 5. Removing from kDoc gives 1, as only the first user finds
  // anything.
  const std::vector<FleetUser> batch = {
      {"a", "p1"}, {"b", ""}, {"c", "p3"}, {"b", "p4"}, {"a", ""}, {"d", "p1"}, {"e", "p3"}};
  struct Case {
    const char* what;
    const std::string& doc;
  } cases[] = {{"users of both kinds", kDoc}, {"no hysteria2 inbound", without_hysteria2}, {"repeated users", doubled}};
  // Removing from the document without hysteria2 changes nothing, so its users value "none yet"
  // must survive as it is. In the doubled document the first user takes both copies of a and of
  // p1, and still counts once.
  for (const Case& c : cases) {
    for (const bool add : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, add ? "add" : "remove"));
      const auto batched = add ? AddFleetUsers(c.doc, batch) : RemoveFleetUsers(c.doc, batch);
      const auto single = OneAtATime(c.doc, batch, add);
      ASSERT_TRUE(batched && single);
      EXPECT_EQ(batched->doc, single->doc);
      EXPECT_EQ(batched->changed, single->changed);
      // A batch that changes nothing gives its input back, byte for byte.
      const auto again = add ? AddFleetUsers(batched->doc, batch) : RemoveFleetUsers(batched->doc, batch);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->changed, 0);
      EXPECT_EQ(again->doc, batched->doc);
    }
  }
  // The vless inbound is looked up before the first user is handled, so the batch fails as a whole
  // with the same messages as the single edits.
  EXPECT_EQ(AddFleetUsers(R"({"inbounds": [{"type": "hysteria2"}]})", batch).error().message(),
            "配置里没有 vless(reality)入站");
  EXPECT_EQ(RemoveFleetUsers(R"({"x": 1})", batch).error().message(), "配置缺 inbounds");
}

TEST(ServerDocListeners, OnePerInboundWithAPort) {
  // Port 8443 appears under two protocols and gives two listeners, in document order; the direct
  // inbound has no port and is left out.
  auto listeners = Listeners(R"({"inbounds": [
    {"type": "vless", "listen_port": 8443}, {"type": "hysteria2", "listen_port": 8443},
    {"type": "tuic", "listen_port": 9000}, {"type": "direct"}]})");
  ASSERT_TRUE(listeners);
  EXPECT_EQ(*listeners, (std::vector<Listener>{{"tcp", 8443}, {"udp", 8443}, {"udp", 9000}}));
  EXPECT_EQ(listeners->front().Text(), "tcp/8443");
  EXPECT_EQ(Listeners(R"({"inbounds": []})").error().message(),
            "the server config has no listening inbounds");
  EXPECT_FALSE(Listeners("not json"));
}

}  // namespace
}  // namespace trelm::srvgen
