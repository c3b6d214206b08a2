/*
 * Drives the LAN API through ServeHTTP in memory, with no socket or TLS. A typical test builds an
 * API on the fixture's fake parts, files a phone key in the shared trust store, fetches a nonce,
 * signs a request with it and compares the reply. The fake callbacks use the fixture's fields: a
 * test sets status_, core_ or servers_ beforehand and reads from modes_, switches_ and coexist_
 * what got through. Time stands still until a test moves the manual clock. The last two tests
 * check the signed text and the signature check alone.
 */
#include "guardian/lan/lan_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "guardian/lan/log_capture.h"
#include "guardian/lan/management.h"
#include "guardian/lan/test_keys.h"

namespace trelm::guardian::lan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace http = base::http;

constexpr char kPeer[] = "198.51.100.9:40000";

// A phone as both sides know it: the key pair that signs, and the entry under which the router
// finds the public key.
struct Signer {
  testing::PhoneKey key;
  LanTrustEntry entry;
};

class LanAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = LoadOrCreateRouterIdentity(dir_.Join("router-identity.pem"));
    ASSERT_TRUE(identity) << identity.error().message();
    identity_ = *identity;
  }

  // The API as the daemon builds it with a controller; `controlled` false: without one.
  std::unique_ptr<LanAPI> MakeAPI(bool controlled = true) {
    // The callbacks capture the fixture and read its fields when called, so a test may change
    // status_, core_, servers_ or mode_result_ after the API is built. The API must therefore be
    // gone before the fixture is; the tests hold it in a local variable.
    LanAPIParts parts{.identity = identity_,
                      .version = "v9.9.9",
                      .status = [this] { return status_; },
                      .core = [this](const base::Context&) -> base::Result<guardianapi::CoreRuntime> {
                        if (!core_) return base::Fail(base::Error("core down"));
                        return *core_;
                      },
                      .lan_cidrs = {"198.51.100.0/24"}};
    if (controlled) {
      parts.trust = trust_;
      parts.set_mode = [this](const base::Context&, bool up) -> base::Status {
        modes_.push_back(up);
        return mode_result_;
      };
      parts.list_servers = [this]() -> base::Result<ServerNames> {
        if (!servers_) return base::Fail(base::Error("unreadable"));
        return *servers_;
      };
      parts.switch_server = [this](const base::Context&, const std::string& name, const std::string& actor) {
        switches_.push_back(name + " " + actor);
        return http::JsonResponse(200, R"({"name":")" + name + R"("})");
      };
      parts.switch_flag = &switch_flag_;
      parts.allow_next_manager_to_coexist = [this] { ++coexist_; };
    }
    parts.clock = &clock_;
    parts.iface_addrs = [] {
      return std::vector<IfaceAddr>{{.Name = "br-lan", .Prefix = *base::ParsePrefix("198.51.100.1/24")}};
    };
    auto api = std::make_unique<LanAPI>(std::move(parts));
    // The address is not this machine's, so the scan opens no listener; it still sets the
    // accepted peer networks.
    api->Scan(base::Context::Background());
    return api;
  }

  // Works before or after MakeAPI, because the API shares this trust_ object. AddedAt comes from
  // the manual clock, which is why the status test can expect a fixed date.
  Signer Trusted(std::string role, std::string name = "phone") {
    Signer s;
    s.entry = {.KeyID = LanKeyID(s.key.SPKI()), .Key = s.key.KeyText(), .Role = std::move(role), .Source = "pairing",
               .Name = std::move(name), .AddedAt = clock_.Now()};
    EXPECT_TRUE(trust_->Add(s.entry));
    return s;
  }

  // Splits the target at the first '?', as a server would: "/lan/v1/nonce?key_id=ab" becomes the
  // path "/lan/v1/nonce" and the query "key_id=ab". Without a '?', find gives npos and substr
  // keeps the whole target as the path.
  http::Response Do(LanAPI& api, std::string method, std::string target, std::string body = "",
                    std::string peer = kPeer) {
    http::Request r;
    r.method = std::move(method);
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.body = std::move(body);
    r.remote_address = std::move(peer);
    return api.ServeHTTP(base::Context::Background(), r);
  }

  // Without a key_id the nonce may be spent by any signer. With one it belongs to that key, which
  // must already be trusted or the request is refused with 403.
  std::string Nonce(LanAPI& api, const std::string& key_id = "") {
    auto reply = Do(api, "GET", key_id.empty() ? "/lan/v1/nonce" : "/lan/v1/nonce?key_id=" + key_id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false).value("nonce", "");
  }

  // Takes the signature as it is given, so a test can send a wrong one. An empty arg is left out
  // of the object, yet the signed text still has its empty last line.
  static std::string Body(const std::string& action, const std::string& arg, const std::string& nonce,
                          const std::string& key_id, const std::string& sig) {
    nlohmann::json body = {{"action", action}, {"nonce", nonce}, {"key_id", key_id}, {"sig", sig}};
    if (!arg.empty()) body["arg"] = arg;
    return body.dump();
  }
  // A request signed as the phone signs it.
  std::string Signed(const Signer& s, const std::string& action, const std::string& arg, const std::string& nonce) {
    // The same action, arg and nonce go into the text and the body; a difference in one of them
    // makes the signature fail.
    return Body(action, arg, nonce, s.entry.KeyID, s.key.Sign(SignedText(identity_.RouterID, nonce, action, arg)));
  }
  http::Response Manage(LanAPI& api, const std::string& body) { return Do(api, "POST", "/lan/v1/manage", body); }

  base::TempDir dir_;
  RouterIdentity identity_;
  base::ManualClock clock_;
  ConfigEditLock edits_;
  // The initializer uses dir_ and edits_, and members are built in the order of declaration, so
  // both must stay above this one.
  std::shared_ptr<LanTrustStore> trust_ = std::make_shared<LanTrustStore>(dir_.Join("router-trust.json"), edits_);
  guardianapi::Status status_;
  // Empty means that the Core callback fails with "core down".
  std::optional<guardianapi::CoreRuntime> core_;
  std::vector<bool> modes_;
  base::Status mode_result_ = base::Ok();
  // Reset, it makes list_servers fail, as an unreadable configuration would.
  std::optional<ServerNames> servers_ = ServerNames{.names = {"tokyo", "osaka"}, .current = "osaka"};
  std::vector<std::string> switches_;
  SwitchInFlight switch_flag_;
  int coexist_ = 0;
};

// The rows fix the order of the checks. The peer comes first: "/nowhere" from outside the LAN gets
// 403, not 404. An IPv6-mapped IPv4 address counts as the IPv4 address inside it, and a peer that
// cannot be parsed is refused. The path must match exactly, so a trailing slash gives 404, while a
// query is no part of it. The method comes last, and HEAD does not pass for GET.
TEST_F(LanAPITest, TheDispatcherChecksPeerPathAndMethod) {
  auto api = MakeAPI();
  api->AddRoute({.path = "/lan/v1/pair/start", .method = "POST", .handler = [](const base::Context&, const http::Request&) {
                   return http::JsonResponse(200, "{}");
                 }});
  // An empty body means that the reply's body is not compared. An empty allow is compared too:
  // such a reply must carry no Allow value.
  const struct {
    std::string method, target, peer;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/lan/v1/router", "203.0.113.5:1", 403, "forbidden\n", ""},
      {"GET", "/nowhere", "203.0.113.5:1", 403, "forbidden\n", ""},
      {"GET", "/lan/v1/router", "[::ffff:198.51.100.20]:1", 200, "", ""},
      {"GET", "/lan/v1/router", "garbage", 403, "forbidden\n", ""},
      {"HEAD", "/lan/v1/router", kPeer, 405, "method not allowed\n", "GET"},
      {"GET", "/lan/v1/manage", kPeer, 405, "method not allowed\n", "POST"},
      {"POST", "/lan/v1/nonce", kPeer, 405, "method not allowed\n", "GET"},
      {"GET", "/lan/v1/pair/start", kPeer, 405, "method not allowed\n", "POST"},
      {"POST", "/lan/v1/pair/start", kPeer, 200, "{}\n", ""},
      {"GET", "/lan/v1/router/", kPeer, 404, "404 page not found\n", ""},
      {"GET", "/lan/v1/router?x=1", kPeer, 200, "", ""},
  };
  for (const auto& c : cases) {
    auto reply = Do(*api, c.method, c.target, "", c.peer);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.peer;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    EXPECT_EQ(reply.headers.Get("Allow"), c.allow) << c.target;
  }
}

// Without a trust store a wrong method also gets 404 and not 405, so the reply does not tell that
// the path is known. This holds for a route added through AddRoute as well.
TEST_F(LanAPITest, WithoutAControllerOnlyTheRouterRouteExists) {
  auto api = MakeAPI(false);
  api->AddRoute({.path = "/lan/v1/pair/start", .method = "POST", .handler = [](const base::Context&, const http::Request&) {
                   return http::JsonResponse(200, "{}");
                 }});
  EXPECT_EQ(Do(*api, "GET", "/lan/v1/router").status, 200);
  for (const std::string method : {"GET", "POST", "PUT"}) {
    for (const std::string path : {"/lan/v1/nonce", "/lan/v1/manage", "/lan/v1/pair/start"}) {
      auto reply = Do(*api, method, path);
      EXPECT_EQ(reply.status, 404) << method << path;
      EXPECT_EQ(reply.body, "404 page not found\n");
    }
  }
}

// The mode follows Desired: "off" reads as "direct" and "on" as "tunnel". tunnel_healthy appears
// only with the tunnel on and a Core that answered and is reachable. So the first row leaves it
// out although the Core says true, and so does the last, where Reachable is false. "tokyo" is set
// in the Core's facts to show that it does not leak into the reply.
TEST_F(LanAPITest, TheRouterRouteTellsModeAndHealthButNeverTheServer) {
  auto api = MakeAPI();
  const struct {
    std::string desired, protection;
    std::optional<guardianapi::CoreRuntime> core;
    std::string body;
  } cases[] = {
      {"off", "protected", guardianapi::CoreRuntime{.Reachable = true, .TunnelHealthy = true, .Server = "tokyo"},
       R"({"schema_version":1,"trelm":true,"router_id":"ID","mode":"direct","protection":"protected","version":"v9.9.9"})"},
      {"on", "needs_attention", std::nullopt,
       R"({"schema_version":1,"trelm":true,"router_id":"ID","mode":"tunnel","protection":"needs_attention","version":"v9.9.9"})"},
      {"on", "protected", guardianapi::CoreRuntime{.Reachable = true, .TunnelHealthy = false, .Server = "tokyo"},
       R"({"schema_version":1,"trelm":true,"router_id":"ID","mode":"tunnel","protection":"protected","tunnel_healthy":false,"version":"v9.9.9"})"},
      {"on", "protected", guardianapi::CoreRuntime{.Reachable = true, .TunnelHealthy = true, .Server = "tokyo"},
       R"({"schema_version":1,"trelm":true,"router_id":"ID","mode":"tunnel","protection":"protected","tunnel_healthy":true,"version":"v9.9.9"})"},
      {"on", "starting", guardianapi::CoreRuntime{.Reachable = false, .TunnelHealthy = true},
       R"({"schema_version":1,"trelm":true,"router_id":"ID","mode":"tunnel","protection":"starting","version":"v9.9.9"})"},
  };
  for (const auto& c : cases) {
    status_.Desired = c.desired;
    status_.ProtectionState = c.protection;
    core_ = c.core;
    auto reply = Do(*api, "GET", "/lan/v1/router");
    ASSERT_EQ(reply.status, 200);
    std::string want = c.body;
    // The search is case-sensitive, so it finds the upper-case placeholder and not the "router_id"
    // key before it.
    want.replace(want.find("ID"), 2, identity_.RouterID);
    EXPECT_EQ(reply.body, want);
    EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reply.headers.Get("Cache-Control"), "no-store");
  }
}

TEST_F(LanAPITest, NoncesAreSingleUseAndLiveThirtySecondsOfMonotonicTime) {
  auto api = MakeAPI();
  const std::string once = Nonce(*api);
  // Unpadded base64 of 32 bytes takes 43 characters (256 bits at 6 a character, rounded up).
  // Without '+', '/' or '=' a nonce can stand in a URL as it is.
  EXPECT_EQ(once.size(), 43u);
  EXPECT_EQ(once.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(api->ConsumeNonce("", once));
  EXPECT_FALSE(api->ConsumeNonce("", once));

  // Three nonces of the same age: one is spent after the forward jump, one at exactly 30 s and one
  // a nanosecond later.
  const std::string jumped = Nonce(*api);
  const std::string on_time = Nonce(*api);
  const std::string late = Nonce(*api);
  // The system time jumps a day either way: no nonce ages or grows younger for it.
  clock_.JumpWallClock(clock_.Now() + 24h);
  // Measured by the system time, this nonce would now be a day old and refused.
  EXPECT_TRUE(api->ConsumeNonce("", jumped));
  clock_.JumpWallClock(clock_.Now() - 48h);
  clock_.Advance(30s);
  // The limit is inclusive: an age of exactly 30 s still counts, 30 s and 1 ns does not.
  EXPECT_TRUE(api->ConsumeNonce("", on_time));
  clock_.Advance(1ns);
  EXPECT_FALSE(api->ConsumeNonce("", late));
}

TEST_F(LanAPITest, ANonceIsTheRoutersOwnAndTheSignersItWasIssuedTo) {
  auto api = MakeAPI();
  const Signer phone = Trusted("manager");
  const std::string theirs = Nonce(*api, phone.entry.KeyID);
  // A refusal for the wrong signer must not spend the nonce, or a stranger could use up another
  // key's. The successful spend further down, under the right key, shows that it is still there.
  EXPECT_FALSE(api->ConsumeNonce("0000000000000000", theirs)) << "a signer's nonce is its own";
  EXPECT_FALSE(api->ConsumeNonce("", theirs));
  // Altered bytes, or another router's nonce of the same shape, fail the nonce's own proof.
  std::string altered = Nonce(*api);
  // Changes one character to another valid one, so the text still decodes. Character 10 carries
  // bits 60 to 65, well inside the 32 bytes; the last character would be a poor choice, as two of
  // its bits are spare.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(api->ConsumeNonce("", altered));
  auto other = MakeAPI();
  // Both APIs are built on the same identity_, so the proof in a nonce is bound to the API that
  // issued it and not to the router ID.
  EXPECT_FALSE(api->ConsumeNonce("", Nonce(*other)));
  EXPECT_TRUE(api->ConsumeNonce(phone.entry.KeyID, theirs));
  // Only a trusted signer gets nonces of its own.
  auto refused = Do(*api, "GET", "/lan/v1/nonce?key_id=0000000000000000");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"code\":\"lan_not_trusted\"}\n");
}

TEST_F(LanAPITest, FloodsOfNonceRequestsAndUnsignedSpendsLeaveEveryKeysNoncesAsTheyWere) {
  auto api = MakeAPI();
  const Signer manager = Trusted("manager");
  // All three nonces predate the flood: two stay unspent and one is spent with a good signature.
  // Afterwards the first two must still work and the third must still be refused.
  const std::string outstanding = Nonce(*api, manager.entry.KeyID);
  const std::string shared = Nonce(*api);
  const std::string used = Nonce(*api, manager.entry.KeyID);
  ASSERT_EQ(Manage(*api, Signed(manager, "status", "", used)).status, 200);
  // Another host asks for a thousand nonces under the manager's id and spends them unsigned.
  for (int i = 0; i < 1000; ++i) {
    // Even rounds draw a nonce under the manager's id and odd ones a nonce for any signer, 500 of
    // each. The signature cannot verify, so these spends do not count towards the manager's limit,
    // which 1000 of them would far exceed. The clock stands still, so nothing expires meanwhile.
    const std::string junk = Nonce(*api, i % 2 == 0 ? manager.entry.KeyID : "");
    EXPECT_EQ(Manage(*api, Body("status", "", junk, manager.entry.KeyID, "AAAA")).status, 403);
  }
  EXPECT_EQ(Manage(*api, Signed(manager, "status", "", outstanding)).status, 200);
  EXPECT_EQ(Manage(*api, Signed(manager, "status", "", shared)).status, 200);
  auto replayed = Manage(*api, Signed(manager, "status", "", used));
  EXPECT_EQ(replayed.body, "{\"code\":\"lan_nonce_invalid\"}\n") << "what a key spent stays spent";
}

// The clock does not move in the loop, so the 64 spends fall into one window. Nonces are drawn
// without a key_id: the limit goes by the key that signed, not by the key a nonce was issued to.
TEST_F(LanAPITest, AKeySpendsAtMostSixtyFourNoncesInThirtySeconds) {
  auto api = MakeAPI();
  const Signer manager = Trusted("manager");
  for (std::size_t i = 0; i < kMaxNonces; ++i) {
    ASSERT_EQ(Manage(*api, Signed(manager, "status", "", Nonce(*api))).status, 200) << i;
  }
  // The 65th request has a fresh nonce and a good signature. It is refused for the count alone,
  // with the same code as a replay.
  auto over = Manage(*api, Signed(manager, "status", "", Nonce(*api)));
  EXPECT_EQ(over.body, "{\"code\":\"lan_nonce_invalid\"}\n");
  // One nanosecond past the life of a nonce the earlier spends no longer count, and the key may go
  // on.
  clock_.Advance(kNonceLife + 1ns);
  EXPECT_EQ(Manage(*api, Signed(manager, "status", "", Nonce(*api))).status, 200);
}

// The role is judged before the action's name: "reboot" gives the viewer 403 and the manager 400.
// The mode's argument must match exactly, so "Tunnel" is a bad request.
TEST_F(LanAPITest, ManagementActionsWithTheirRoles) {
  auto api = MakeAPI();
  const Signer manager = Trusted("manager", "Pixel");
  const Signer viewer = Trusted("viewer", "iPad");
  // The rows run in order on one store. The removal of the viewer comes last because earlier rows
  // sign with its key.
  const struct {
    const char* what;
    const Signer* signer;
    std::string action, arg;
    int status;
    std::string body;
  } cases[] = {
      {"viewer reads the status", &viewer, "status", "", 200, ""},
      {"viewer may not change the mode", &viewer, "mode", "tunnel", 403, R"({"code":"lan_forbidden_role"})"},
      {"viewer's unknown action", &viewer, "reboot", "", 403, R"({"code":"lan_forbidden_role"})"},
      {"manager's unknown action", &manager, "reboot", "", 400, R"({"code":"lan_unknown_action"})"},
      {"mode takes exact words", &manager, "mode", "Tunnel", 400, R"({"code":"lan_bad_request"})"},
      {"tunnel", &manager, "mode", "tunnel", 200, R"({"mode":"tunnel"})"},
      {"direct", &manager, "mode", "direct", 200, R"({"mode":"direct"})"},
      {"server", &manager, "server", "tokyo", 200, R"({"name":"tokyo"})"},
      {"add_manager", &manager, "add_manager", "", 200, R"({"window_seconds":120})"},
      {"remove an unknown key", &manager, "remove", "0000000000000000", 404, R"({"code":"lan_unknown_key"})"},
      {"remove", &manager, "remove", viewer.entry.KeyID, 200, R"({"removed":")" + viewer.entry.KeyID + "\"}"},
  };
  for (const auto& c : cases) {
    auto reply = Manage(*api, Signed(*c.signer, c.action, c.arg, Nonce(*api)));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body + "\n") << c.what;
    }
  }
  // Two entries for four "mode" rows: the viewer's attempt and "Tunnel" were turned away before
  // set_mode.
  EXPECT_EQ(modes_, (std::vector<bool>{true, false}));
  // The actor passed to the switch names the signing key, so the change can be traced to a phone.
  EXPECT_EQ(switches_, std::vector<std::string>{"tokyo lan_key=" + manager.entry.KeyID});
  EXPECT_EQ(coexist_, 1);
  EXPECT_FALSE(trust_->Find(viewer.entry.KeyID).second);
}

// The signer appears twice, as "you" and in the "trusted" list, with the same fields. The whole
// body is compared, so the order of the keys matters.
TEST_F(LanAPITest, TheStatusListsServersAndTrustedKeys) {
  auto api = MakeAPI();
  const Signer viewer = Trusted("viewer", "iPad");
  const std::string you = R"({"key_id":")" + viewer.entry.KeyID + R"(","role":"viewer","source":"pairing","name":"iPad","added_at":"2026-01-01T00:00:00Z"})";
  auto reply = Manage(*api, Signed(viewer, "status", "", Nonce(*api)));
  EXPECT_EQ(reply.body, R"({"you":)" + you + R"(,"servers":["tokyo","osaka"],"current":"osaka","trusted":[)" + you + "]}\n");
  // An unreadable server list does not fail the status: "servers" turns into an empty array,
  // "current" is left out, and the trusted keys are still told.
  servers_.reset();
  reply = Manage(*api, Signed(viewer, "status", "", Nonce(*api)));
  EXPECT_EQ(reply.body, R"({"you":)" + you + R"(,"servers":[],"trusted":[)" + you + "]}\n");
}

// A body that cannot be read is refused before its nonce is touched, so the phone may use that
// nonce again. Once the body is read the nonce is spent first, and an unknown key or a bad
// signature costs it.
TEST_F(LanAPITest, RefusedRequestsSpendTheirNonceUnlessTheyCannotBeRead) {
  auto api = MakeAPI();
  const Signer manager = Trusted("manager");
  const testing::PhoneKey stranger;
  // Signs exactly the fields it is given, which lets a row sign one thing and send another.
  const auto sig = [&](const std::string& router, const std::string& nonce, const std::string& action, const std::string& arg) {
    return manager.key.Sign(SignedText(router, nonce, action, arg));
  };
  // The body is a function because each row gets a fresh nonce, which has to go into both the
  // object and the signed text.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& nonce)> body;
    int status;
    std::string code;
    bool spends;
  };
  const std::string id = manager.entry.KeyID;
  const Case cases[] = {
      {"extra key", [&](const std::string& n) { return R"({"action":"status","nonce":")" + n + R"(","key_id":")" + id + R"(","sig":"","x":1})"; },
       400, "lan_bad_request", false},
      {"line feed in the argument", [&](const std::string& n) { return Body("mode", "tunnel\nx", n, id, sig(identity_.RouterID, n, "mode", "tunnel\nx")); },
       400, "lan_bad_request", false},
      {"object past 4096 bytes", [&](const std::string& n) { return Body("status", std::string(4096, 'a'), n, id, ""); },
       400, "lan_bad_request", false},
      {"wrong type", [&](const std::string& n) { return R"({"action":1,"nonce":")" + n + R"("})"; }, 400, "lan_bad_request", false},
      {"unknown key", [&](const std::string& n) {
         // The stranger's signature is correct for its own key, so this refusal comes from the
         // missing trust entry alone.
         return Body("status", "", n, LanKeyID(stranger.SPKI()), stranger.Sign(SignedText(identity_.RouterID, n, "status", "")));
       }, 403, "lan_not_trusted", true},
      {"another router", [&](const std::string& n) { return Body("status", "", n, id, sig("aaaaaaaaaaaaaaaa", n, "status", "")); },
       403, "lan_bad_signature", true},
      {"another nonce", [&](const std::string& n) { return Body("status", "", n, id, sig(identity_.RouterID, n + "x", "status", "")); },
       403, "lan_bad_signature", true},
      {"another argument", [&](const std::string& n) { return Body("mode", "direct", n, id, sig(identity_.RouterID, n, "mode", "tunnel")); },
       403, "lan_bad_signature", true},
      {"signed by another key", [&](const std::string& n) { return Body("status", "", n, id, stranger.Sign(SignedText(identity_.RouterID, n, "status", ""))); },
       403, "lan_bad_signature", true},
      {"not base64", [&](const std::string& n) { return Body("status", "", n, id, "!!"); }, 403, "lan_bad_signature", true},
  };
  for (const auto& c : cases) {
    const std::string nonce = Nonce(*api);
    auto reply = Manage(*api, c.body(nonce));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.body, "{\"code\":\"" + c.code + "\"}\n") << c.what;
    // A valid request on the same nonce shows whether it is still there.
    auto again = Manage(*api, Signed(manager, "status", "", nonce));
    // The second request is valid in itself, so its status depends on the nonce: 200 if the
    // refusal left it, 403 if it was spent.
    EXPECT_EQ(again.status, c.spends ? 403 : 200) << c.what;
  }
  // The signature is good here, so the nonce alone is at fault.
  auto replayed = Manage(*api, Signed(manager, "status", "", "never issued"));
  EXPECT_EQ(replayed.body, "{\"code\":\"lan_nonce_invalid\"}\n");
  // A complete object within the first 4096 bytes is read; what follows it is not.
  const std::string nonce = Nonce(*api);
  // The signed object is a few hundred bytes long, so the 4096-byte cut falls among the 8192
  // spaces and the garbage is never seen. The "object past 4096 bytes" row is the opposite case:
  // there the cut falls inside the object.
  EXPECT_EQ(Manage(*api, Signed(manager, "status", "", nonce) + std::string(8192, ' ') + "garbage").status, 200);
  // The "mode" rows among the refusals must not have reached the switch.
  EXPECT_TRUE(modes_.empty());
}

// The removal itself is still answered with 200, as the signer was trusted when the request was
// checked. The next nonce is drawn without a key_id, since one for the removed key would be
// refused before the request under test.
TEST_F(LanAPITest, AManagerThatRemovesItselfIsNoLongerTrusted) {
  auto api = MakeAPI();
  const Signer manager = Trusted("manager");
  auto removed = Manage(*api, Signed(manager, "remove", manager.entry.KeyID, Nonce(*api)));
  EXPECT_EQ(removed.status, 200) << removed.body;
  auto next = Manage(*api, Signed(manager, "status", "", Nonce(*api)));
  EXPECT_EQ(next.body, "{\"code\":\"lan_not_trusted\"}\n");
}

TEST_F(LanAPITest, FailuresOfTheStoreTheSwitchAndTheMode) {
  auto api = MakeAPI();
  const Signer manager = Trusted("manager");
  {
    // Stands for a switch already running. The flag is freed at the end of this block, so the next
    // request can take it.
    auto held = switch_flag_.TryTake();
    auto busy = Manage(*api, Signed(manager, "server", "tokyo", Nonce(*api)));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "{\"code\":\"servers_switch_busy\"}\n");
  }
  // The flag is held until the reply is written.
  auto switched = Manage(*api, Signed(manager, "server", "tokyo", Nonce(*api)));
  EXPECT_FALSE(switch_flag_.TryTake().held());
  ASSERT_TRUE(switched.after_reply);
  // The test plays the server's part here: it calls after_reply itself, as would be done once the
  // reply is out, and that call frees the flag.
  switched.after_reply();
  EXPECT_TRUE(switch_flag_.TryTake().held());

  // The phone gets a fixed code, while the error's own text goes to the log with the action,
  // argument and key.
  mode_result_ = base::Fail(base::Error("slot busy"));
  LogCapture log;
  auto failed = Manage(*api, Signed(manager, "mode", "tunnel", Nonce(*api)));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"code\":\"lan_mode_failed\"}\n");
  EXPECT_THAT(log.Text(), HasSubstr("guardian_lan_mutation_failed action=mode arg=tunnel key=" + manager.entry.KeyID + " err=slot busy"));

  // A broken trust file: nobody is trusted and nothing is removed.
  const std::string nonce = Nonce(*api);
  // A lone brace is not complete JSON. The same store object trusted this key a moment ago, so the
  // refusal also shows that a change of the file on disk takes effect without a restart.
  ASSERT_TRUE(base::WriteFileAtomic(trust_->path(), "{"));
  EXPECT_EQ(Manage(*api, Signed(manager, "status", "", nonce)).body, "{\"code\":\"lan_not_trusted\"}\n");
}

TEST_F(LanAPITest, RejectionsAreLoggedWithTheClientsKeyTextQuoted) {
  auto api = MakeAPI();
  // The trust file is read leniently, so a key id in it may hold any text.
  const Signer odd = [&] {
    Signer s;
    // Holds a quote and a control byte, the two cases the log must escape. The \x01 escape ends
    // before the 'q', which is not a hex digit.
    s.entry = {.KeyID = "id\"with\x01quote", .Key = s.key.KeyText(), .Role = "manager", .Source = "pairing",
               .AddedAt = clock_.Now()};
    EXPECT_TRUE(trust_->Add(s.entry));
    return s;
  }();
  LogCapture log;
  // This key is in the store, so the request gets as far as the signature and is logged as
  // bad_signature. The next one stops at the lookup and is logged as not_trusted.
  Manage(*api, Body("mo\"de", "", Nonce(*api), odd.entry.KeyID, "AAAA"));
  Manage(*api, Body("status", "", Nonce(*api), "unknown\"key", "AAAA"));
  // In the log a quote becomes \" and the control byte \x01, so client text cannot close its field
  // early or add fields of its own.
  EXPECT_THAT(log.Text(), HasSubstr(R"(guardian_lan_manage_rejected reason=bad_signature key="id\"with\x01quote" action="mo\"de")"));
  EXPECT_THAT(log.Text(), HasSubstr(R"(guardian_lan_manage_rejected reason=not_trusted key="unknown\"key" action="status")"));
}

// Line feeds separate the fields, and that is why a line feed in an argument is refused elsewhere:
// the text must split in one way only. An empty argument keeps the feed before it, so the text
// ends in "status\n".
TEST(SignedTextTest, BindsRouterNonceActionAndArgumentLineByLine) {
  EXPECT_EQ(SignedText("r", "n", "mode", "tunnel"), "trelm-lan/1\nr\nn\nmode\ntunnel");
  EXPECT_EQ(SignedText("r", "n", "status", ""), "trelm-lan/1\nr\nn\nstatus\n");
}

TEST(VerifyLANSignatureTest, AcceptsOnlyAP256KeysOwnSignature) {
  const testing::PhoneKey phone;
  const testing::PhoneKey other;
  const testing::PhoneKey p384("P-384");
  const LanTrustEntry entry{.Key = phone.KeyText()};
  EXPECT_TRUE(VerifyLANSignature("text", phone.Sign("text"), entry));
  EXPECT_FALSE(VerifyLANSignature("text!", phone.Sign("text"), entry));
  EXPECT_FALSE(VerifyLANSignature("text", other.Sign("text"), entry));
  // The P-384 key signs correctly with its own key, so it is the curve that gets it refused.
  EXPECT_FALSE(VerifyLANSignature("text", p384.Sign("text"), LanTrustEntry{.Key = p384.KeyText()}));
  EXPECT_FALSE(VerifyLANSignature("text", phone.Sign("text"), LanTrustEntry{.Key = "not base64!"}));
  // Extra characters after a complete key make the entry unusable; the key in front of them is not
  // accepted on its own.
  EXPECT_FALSE(VerifyLANSignature("text", phone.Sign("text"), LanTrustEntry{.Key = phone.KeyText() + "AAAA"}));
  EXPECT_FALSE(VerifyLANSignature("text", "", entry));
}

}  // namespace
}  // namespace trelm::guardian::lan
