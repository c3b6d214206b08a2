/*
 * Runs the share operations on real files in a temp folder, with the host and systemd replaced by
 * fakes that note what they were asked. A Fixture writes a main config and a core document; the
 * tests invite and revoke through its deps, then compare the links, the document's users, the
 * share files and the noted calls. Reality cases watch the document and the restarts, brook cases
 * the ports and units. The last two run ten invites on threads at once, where the config lock has
 * to keep them from undoing each other's work.
 */
#include "serverhost/share_ops.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/dir.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "serverhost/links.h"
#include "srvgen/server_doc.h"

namespace trelm::serverhost {
namespace {

// Reports the server as the holder of whichever port is asked about, no unit as retrying and each
// restart as done, so a rewrite of the core document meets a healthy server. The restart count
// shows whether a rewrite got that far.
class UpHost : public serverHost {
 public:
  std::atomic<int> restarts{0};
  base::Result<std::vector<portHolder>> Holders(const srvgen::Listener&) override {
    return std::vector<portHolder>{{.PID = 1, .Process = "sing-box", .Unit = "trelm-server.service"}};
  }
  base::Result<std::vector<std::string>> RetryingSingboxUnits() override {
    return std::vector<std::string>{};
  }
  base::Status Restart() override {
    ++restarts;
    return base::Ok();
  }
  // Returns at once, so waiting for the server costs the tests no time.
  void Sleep(std::chrono::milliseconds) override {}
};

// Its UUID is the one that Fixture puts into the core document, so the main link belongs to a user
// the server has.
const std::string kMainLink = "vless://00000000-0000-4000-8000-000000000000@203.0.113.7:443?security=reality#trelm";

// `config` and `shares` are built from `dir`, which must stay declared before them. `deps` holds a
// pointer to `host` and lambdas that capture `this`, so it works only as long as the Fixture
// lives; the mutex member already rules out copying or moving it.
struct Fixture {
  base::TempDir dir;
  std::string config = dir.Join("server.yaml");
  std::string shares = dir.Join("shares");
  UpHost host;
  // Guards the three lists below, which the fakes append to and which the thread tests reach from
  // several invites.
  std::mutex mu;
  std::vector<std::vector<std::string>> systemctl_calls;
  std::vector<std::string> units_written;
  std::vector<std::string> units_removed;
  shareDeps deps;

  explicit Fixture(const serverConfig& main) {
    EXPECT_TRUE(writeServerConfig(config, false, main));
    // The document has a vless inbound only. A test that needs a UDP lane has to write its own
    // over it.
    EXPECT_TRUE(base::WriteFileAtomic(
        dir.Join("sbserver.json"),
        R"({"inbounds": [{"type": "vless", "listen_port": 443, "users": [{"uuid": "00000000-0000-4000-8000-000000000000"}]}]})"));
    deps = shareDeps{
        .main_config_path = config,
        .core_config_path = dir.Join("sbserver.json"),
        .lock_path = dir.Join("server.lock"),
        .host = &host,
        .units = {.self_install = []() -> base::Result<std::string> { return std::string("/usr/local/bin/trelm"); },
                  .write_share_unit =
                      [this](std::string_view name, std::string_view, std::string_view path) {
                        std::lock_guard lock(mu);
                        units_written.push_back(std::string(name) + " " + std::string(path));
                        return base::Ok();
                      },
                  .uninstall_share =
                      [this](std::string_view name) {
                        std::lock_guard lock(mu);
                        units_removed.emplace_back(name);
                        return base::Ok();
                      },
                  .write_sync_store_unit = {}},
        .listening = [](int port) { return port == 10000; },
        .systemctl =
            [this](const std::vector<std::string>& args) {
              std::lock_guard lock(mu);
              systemctl_calls.push_back(args);
              return base::Ok();
            },
    };
  }
  // Reads the file anew on each call, so a copy taken earlier can be compared with what is on disk
  // now.
  std::string core() const { return *base::ReadFile(deps.core_config_path); }
};

const serverConfig kReality{.Type = "reality", .SNI = "www.example.com", .Port = 443, .Link = kMainLink};
const serverConfig kBrook{.Type = "brook", .Listen = ":9999", .Password = "main"};

TEST(RealityShares, InviteAddsAUserAndRevokeRemovesIt) {
  Fixture f(kReality);
  // The empty arguments are host, listen and password, which a reality invite does not use.
  auto share = inviteShareConfig("alice", f.config, f.shares, "", "", "", f.deps);
  ASSERT_TRUE(share) << share.error().message();
  const std::string uuid = uuidFromVlessLink(share->Link);
  EXPECT_NE(uuid, uuidFromVlessLink(kMainLink));
  // Putting the main UUID back must give the main link again, which shows that nothing but the
  // UUID differs.
  EXPECT_EQ(swapVlessUUID(share->Link, uuidFromVlessLink(kMainLink)), kMainLink);
  EXPECT_TRUE(*srvgen::HasRealityUser(f.core(), uuid));
  EXPECT_EQ(readShare(f.shares, "alice")->Config, *share);
  EXPECT_EQ(f.host.restarts, 1);

  auto again = inviteShareConfig("alice", f.config, f.shares, "", "", "", f.deps);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Link, share->Link);
  // The count is still 1: the second invite was answered from the share file, with no rewrite.
  EXPECT_EQ(f.host.restarts, 1);

  ASSERT_TRUE(revokeShare("alice", f.shares, f.deps));
  EXPECT_FALSE(*srvgen::HasRealityUser(f.core(), uuid));
  EXPECT_FALSE(readShare(f.shares, "alice"));
  // A reality share lives inside the main server, so there is no unit to remove.
  EXPECT_TRUE(f.units_removed.empty());
}

// The password `mainpw` is also that of the unnamed user in kUDPDoc, which makes that user the
// server's own.
const std::string kMainUDP =
    "hysteria2://mainpw@203.0.113.7:443?insecure=1&obfs=salamander&obfs-password=o&sni=www.example.com";
const std::string kUDPDoc = R"({"inbounds": [
  {"type": "vless", "listen_port": 443, "users": [{"uuid": "00000000-0000-4000-8000-000000000000"}]},
  {"type": "hysteria2", "listen_port": 443, "users": [{"password": "mainpw"}]}]})";

// Returns the users of the first hysteria2 inbound in document order, or an empty list without
// one. The tests compare whole lists, so the order counts as well.
std::vector<nlohmann::json> hysteria2Users(const std::string& doc) {
  const auto tree = *base::json::Parse(doc);
  for (const auto& inbound : tree.at("inbounds")) {
    if (inbound.at("type") == "hysteria2") return inbound.at("users").get<std::vector<nlohmann::json>>();
  }
  return {};
}

// Revoking a person ends their UDP lane as well as their UUID: each person's hysteria2 link
// carries a password of its own, and only that password leaves the server with them.
TEST(RealityShares, EachUDPLaneHasItsOwnPasswordAndGoesWithItsPerson) {
  serverConfig main = kReality;
  main.UDPLink = kMainUDP;
  Fixture f(main);
  // Replaces the Fixture's document, which has no hysteria2 inbound and would have both invites
  // refused.
  ASSERT_TRUE(base::WriteFileAtomic(f.deps.core_config_path, kUDPDoc));
  auto alice = inviteShareConfig("alice", f.config, f.shares, "", "", "", f.deps);
  auto bob = inviteShareConfig("bob", f.config, f.shares, "", "", "", f.deps);
  ASSERT_TRUE(alice && bob);
  const std::string alice_pw = passwordFromHysteria2Link(alice->UDPLink);
  const std::string bob_pw = passwordFromHysteria2Link(bob->UDPLink);
  // A generated password has 32 characters where `mainpw` has 6.
  EXPECT_EQ(alice_pw.size(), 32u);
  EXPECT_NE(alice_pw, bob_pw);
  EXPECT_NE(alice_pw, "mainpw");
  EXPECT_EQ(swapHysteria2Password(alice->UDPLink, "mainpw"), kMainUDP);
  EXPECT_EQ(readShare(f.shares, "alice")->Config.UDPLink, alice->UDPLink);
  // The server's own user stays first and has no name; the invited ones follow in the order they
  // were added.
  EXPECT_EQ(hysteria2Users(f.core()),
            (std::vector<nlohmann::json>{{{"password", "mainpw"}},
                                         {{"name", "alice"}, {"password", alice_pw}},
                                         {{"name", "bob"}, {"password", bob_pw}}}));

  ASSERT_TRUE(revokeShare("alice", f.shares, f.deps));
  EXPECT_EQ(hysteria2Users(f.core()),
            (std::vector<nlohmann::json>{{{"password", "mainpw"}}, {{"name", "bob"}, {"password", bob_pw}}}));

  // A share written when every person shared the server's password: its UUID goes, the
  // server's own UDP user stays.
  const std::string old_uuid = "11111111-1111-4111-8111-111111111111";
  // The record is set up by hand: a UUID of its own, but the main UDP link unchanged, so the
  // password found at the revoke is `mainpw`. Removing by password alone would take away the
  // server's own user, and with it the main link.
  ASSERT_TRUE(base::WriteFileAtomic(f.deps.core_config_path, *srvgen::AddRealityUser(f.core(), old_uuid)));
  ASSERT_TRUE(writeServerConfig(shareFilePath(f.shares, "old"), false,
                                {.Type = "reality", .Link = swapVlessUUID(kMainLink, old_uuid), .UDPLink = kMainUDP}));
  ASSERT_TRUE(revokeShare("old", f.shares, f.deps));
  EXPECT_FALSE(*srvgen::HasRealityUser(f.core(), old_uuid));
  EXPECT_EQ(hysteria2Users(f.core()),
            (std::vector<nlohmann::json>{{{"password", "mainpw"}}, {{"name", "bob"}, {"password", bob_pw}}}));
}

// A UDP lane in the record that the core document does not serve is refused before anything
// is written: the person would be handed a link that cannot work.
TEST(RealityShares, AUDPLaneTheServerDoesNotServeIsRefused) {
  serverConfig main = kReality;
  main.UDPLink = kMainUDP;
  Fixture f(main);
  const std::string before = f.core();
  auto invite = inviteShareConfig("alice", f.config, f.shares, "", "", "", f.deps);
  ASSERT_FALSE(invite);
  EXPECT_EQ(invite.error().message(),
            "reading " + f.deps.core_config_path + ": the server config has no hysteria2 inbound");
  // The UUID had been added only to the text in memory when the UDP step failed, so the file must
  // be unchanged to the byte.
  EXPECT_EQ(f.core(), before);
  EXPECT_FALSE(readShare(f.shares, "alice"));
  EXPECT_EQ(f.host.restarts, 0);
}

TEST(RealityShares, UnreadableShareFileChangesNothing) {
  Fixture f(kReality);
  ASSERT_TRUE(base::MkdirAll(f.shares, 0755));
  // The unknown key makes the file fail to parse while it does exist, which is the case that must
  // be neither created over nor revoked.
  ASSERT_TRUE(base::WriteFileAtomic(shareFilePath(f.shares, "bob"), "type: reality\nbogus: 1\n"));
  const std::string before = f.core();
  auto invite = inviteShareConfig("bob", f.config, f.shares, "", "", "", f.deps);
  ASSERT_FALSE(invite);
  EXPECT_TRUE(invite.error().message().starts_with("parsing the server config: "));
  auto revoke = revokeShare("bob", f.shares, f.deps);
  ASSERT_FALSE(revoke);
  EXPECT_TRUE(revoke.error().message().starts_with("parsing the server config: "));
  EXPECT_EQ(f.core(), before);
  EXPECT_EQ(*base::ReadFile(shareFilePath(f.shares, "bob")), "type: reality\nbogus: 1\n");
  EXPECT_TRUE(f.units_removed.empty());
}

TEST(RealityShares, RevokeWithoutUuidAndHysteria2Refusal) {
  Fixture f(kReality);
  // Without an `@` the link has no user part to take a UUID from, so the revoke stops before it
  // reads the core document.
  ASSERT_TRUE(writeServerConfig(shareFilePath(f.shares, "old"), false,
                                {.Type = "reality", .Link = "vless://no-at-sign"}));
  auto revoke = revokeShare("old", f.shares, f.deps);
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().message(), "the share record has no valid uuid");
  // The record stays, as the person's access has not been ended.
  EXPECT_TRUE(readShare(f.shares, "old"));

  Fixture h({.Type = "hysteria2", .Port = 443, .Link = "hysteria2://p@h:443"});
  auto refused = inviteShareConfig("x", h.config, h.shares, "", "", "", h.deps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "a hysteria2 main server does not support multi-user invites yet; use the default "
            "reality+hysteria2 server");
}

TEST(BrookShares, InvitesTakeTheNextFreePortsAndStartTheirUnits) {
  Fixture f(kBrook);
  // Without a host the invite is refused before a port is chosen or a file written, as the check
  // for the share file below confirms.
  auto none = inviteShareConfig("a", f.config, f.shares, "", "", "", f.deps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "creating an invite for a brook server needs --host <VPS_IP_or_domain>");
  EXPECT_FALSE(readShare(f.shares, "a"));

  auto a = inviteShareConfig("a", f.config, f.shares, "203.0.113.7", "", "", f.deps);
  ASSERT_TRUE(a) << a.error().message();
  // The Fixture's probe reports 10000 as in use, so the first share gets 10001.
  EXPECT_EQ(a->Listen, ":10001");
  // `%3A` is the encoded colon: host and port travel as one query value.
  EXPECT_TRUE(a->Link.starts_with("brook://server?server=203.0.113.7%3A10001&password="));
  auto b = inviteShareConfig("b", f.config, f.shares, "203.0.113.7", "", "pw", f.deps);
  ASSERT_TRUE(b);
  // Nothing listens on 10001 according to the probe; it is the file of share `a` that moves this
  // one on to 10002.
  EXPECT_EQ(b->Listen, ":10002");
  EXPECT_EQ(f.systemctl_calls,
            (std::vector<std::vector<std::string>>{{"enable", "--now", "trelm-share-a.service"},
                                                    {"enable", "--now", "trelm-share-b.service"}}));
  EXPECT_EQ(f.units_written.size(), 2u);

  // The share exists now, but its file holds no link, and building one needs the host again.
  auto shown = inviteShareConfig("a", f.config, f.shares, "", "", "", f.deps);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(),
            "showing the invite for the brook share a needs --host <VPS_IP_or_domain>");
  ASSERT_TRUE(revokeShare("a", f.shares, f.deps));
  EXPECT_EQ(f.units_removed, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(readShare(f.shares, "a"));
  // A name without a share file still cleans up its unit.
  ASSERT_TRUE(revokeShare("ghost", f.shares, f.deps));
}

// A share whose server could not be set up is taken back: no file that would later be shown
// as a working link, no port kept from the next share.
TEST(BrookShares, AFailedStartLeavesNoShare) {
  struct Case {
    std::string failing;  // "program", "unit" or "enable"
    std::vector<std::string> want_removed;
  };
  // The expected removals follow the order of the steps: when installing the program fails no unit
  // has been tried yet, so none is removed; for the other two the unit of `a` must go.
  const std::vector<Case> cases = {{"program", {}}, {"unit", {"a"}}, {"enable", {"a"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Fixture f(kBrook);
    const base::Error broken("broken");
    if (c.failing == "program") f.deps.units.self_install = [&]() -> base::Result<std::string> { return base::Fail(broken); };
    if (c.failing == "unit") {
      f.deps.units.write_share_unit = [&](std::string_view, std::string_view, std::string_view) -> base::Status {
        return base::Fail(broken);
      };
    }
    if (c.failing == "enable") f.deps.systemctl = [&](const std::vector<std::string>&) -> base::Status { return base::Fail(broken); };
    auto a = inviteShareConfig("a", f.config, f.shares, "203.0.113.7", "", "", f.deps);
    ASSERT_FALSE(a);
    // Looks for the word inside the message, since the program step puts its own text in front of
    // the cause.
    EXPECT_NE(a.error().message().find("broken"), std::string::npos);
    EXPECT_FALSE(readShare(f.shares, "a"));
    EXPECT_EQ(f.units_removed, c.want_removed);
    // The working steps are put back on the same Fixture, so the next invite shows whether the
    // failed one left anything behind.
    f.deps.units.self_install = []() -> base::Result<std::string> { return std::string("/usr/local/bin/trelm"); };
    f.deps.units.write_share_unit = [](std::string_view, std::string_view, std::string_view) { return base::Status(); };
    f.deps.systemctl = [](const std::vector<std::string>&) { return base::Status(); };
    auto b = inviteShareConfig("b", f.config, f.shares, "203.0.113.7", "", "", f.deps);
    ASSERT_TRUE(b) << b.error().message();
    // Had the file of `a` stayed, this share would have been given 10002.
    EXPECT_EQ(b->Listen, ":10001");
  }
}

TEST(ShareConcurrency, TenRealityInvitesLoseNoUser) {
  Fixture f(kReality);
  std::vector<std::thread> runs;
  // Sized before the threads start, so each writes to an element of its own and the vector does
  // not move under them.
  std::vector<std::string> links(10);
  for (int i = 0; i < 10; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is shared by
    // reference and lives until the threads are joined.
    runs.emplace_back([&, i] {
      auto share = inviteShareConfig("u" + std::to_string(i), f.config, f.shares, "", "", "", f.deps);
      // A failed invite leaves its slot empty, and the check after the join reports it.
      if (share) links[i] = share->Link;
    });
  }
  for (auto& run : runs) run.join();
  for (const auto& link : links) {
    ASSERT_FALSE(link.empty());
    // Looks in the final document: had two invites started from the same text, the one written
    // first would have lost its user here.
    EXPECT_TRUE(*srvgen::HasRealityUser(f.core(), uuidFromVlessLink(link))) << link;
  }
}

TEST(ShareConcurrency, TenBrookInvitesGetTenPorts) {
  Fixture f(kBrook);
  std::vector<std::thread> runs;
  for (int i = 0; i < 10; ++i) {
    runs.emplace_back([&, i] {
      EXPECT_TRUE(inviteShareConfig("u" + std::to_string(i), f.config, f.shares, "203.0.113.7", "", "", f.deps));
    });
  }
  for (auto& run : runs) run.join();
  // Read from the share files rather than from the invites' results, so it checks what was stored.
  auto shares = readShares(f.shares);
  ASSERT_TRUE(shares);
  std::set<std::string> ports;
  for (const auto& share : *shares) ports.insert(share.Config.Listen);
  // A set keeps equal addresses once, so two shares on the same port would leave nine.
  EXPECT_EQ(ports.size(), 10u);
}

}  // namespace
}  // namespace trelm::serverhost
