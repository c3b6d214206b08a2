/*
 * Runs the hardening functions on real files in a temporary directory, with a fake host so that no
 * service is restarted. The start-time path, the `server harden` command, the sync steps and the
 * doctor check each start from small JSON documents. After a run the tests compare the message,
 * the file's contents or route state, and for the two commands the number of restarts. That shows
 * both what was reported and what was really changed.
 */
#include "serverhost/harden.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "srvgen/server_doc.h"

namespace trelm::serverhost {
namespace {

// The two starting points: a config with no route, which can be hardened, and one whose route has
// a rule of its own and so counts as custom.
const std::string kNoRules = R"({"inbounds": [{"type": "vless", "listen_port": 443}]})";
const std::string kCustom =
    R"({"inbounds": [{"type": "vless", "listen_port": 443}], "route": {"rules": [{"action": "reject", "port": [22]}]}})";

// A host on which the safe rewrite can succeed: sing-box under trelm's own unit holds the port, no
// unit is retrying, and restarts succeed and are counted. Sleep returns at once, so waiting costs
// the tests no time.
class UpHost : public serverHost {
 public:
  int restarts = 0;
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
  void Sleep(std::chrono::milliseconds) override {}
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Members are initialized in the order they are declared, so dir must stay ahead of the two paths
// built from it.
struct Fixture {
  base::TempDir dir;
  std::string path = dir.Join("sbserver.json");
  std::string lock = dir.Join("server.lock");
  UpHost host;
  // Reads the file anew at each call and dereferences the result unchecked, so the file must
  // exist.
  std::string contents() const { return *base::ReadFile(path); }
};

// Each case gives the starting document, the verdict of the check, the expected note and whether
// the file may change.
TEST(HardenAtStart, KeepsCustomRoutesAndRejectedCandidates) {
  const base::Status ok = base::Ok();
  struct Case {
    const char* name;
    std::string doc;
    base::Status check;
    std::string note;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"custom", kCustom, ok, std::string(kCustomRouteNote), false},
      {"rejected", kNoRules, base::Fail(base::Error("exit status 1: bad route")),
       "trelm server: not hardened (sing-box rejected the hardened config, so the current one is "
       "kept): exit status 1: bad route",
       false},
      {"not json", "garbage", ok, "", false},
      {"no rules", kNoRules, ok,
       "trelm server: hardened this server: connections through the tunnel can no longer reach "
       "its local services, private network or cloud metadata address",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(base::WriteFileAtomic(f.path, c.doc));
    std::string checked;
    // Keeps what the check was shown, to be compared later with the file that ends up in place.
    const auto check = [&](const std::string& candidate) {
      checked = *base::ReadFile(candidate);
      return c.check;
    };
    EXPECT_EQ(hardenServerConfigAtStart(f.path, check), c.note);
    // Holds for every case: the candidate was renamed away, removed after the rejection, or never
    // written.
    EXPECT_FALSE(exists(f.path + ".harden.tmp"));
    if (c.changed) {
      EXPECT_EQ(*srvgen::HardenState(f.contents()), "hardened");
      // The installed config is byte for byte the one that passed the check.
      EXPECT_EQ(f.contents(), checked);
      // A second start finds the rules in place and has nothing to log.
      EXPECT_EQ(hardenServerConfigAtStart(f.path, check), "");
    } else {
      EXPECT_EQ(f.contents(), c.doc);
    }
  }
  // Calling an empty std::function would throw, so this also shows that a missing file returns
  // before the check is used.
  EXPECT_EQ(hardenServerConfigAtStart("/nonexistent/sbserver.json", {}), "");
}

// Starts from the custom route, which this command replaces, unlike the sync step.
TEST(HardenCommand, HardensOnceThenSaysSo) {
  Fixture f;
  ASSERT_TRUE(base::WriteFileAtomic(f.path, kCustom));
  auto first = hardenServerConfig(f.path, f.lock, f.host);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first,
            "✓ Hardened: connections through the tunnel can no longer reach this server's local "
            "services, private network or cloud metadata address. Keys and users are unchanged.");
  EXPECT_EQ(*srvgen::HardenState(f.contents()), "hardened");
  auto second = hardenServerConfig(f.path, f.lock, f.host);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "✓ This server is already hardened; nothing changed.");
  // One restart over both runs: the second returned before the rewrite.
  EXPECT_EQ(f.host.restarts, 1);

  auto missing = hardenServerConfig(f.dir.Join("absent.json"), f.lock, f.host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no sing-box server config at " + f.dir.Join("absent.json") +
                ": this command is for reality / hysteria2 servers installed with trelm server "
                "install (a brook server is not covered)");
  // Valid JSON but not an object, so the file is read and the error comes from the hardening step,
  // with the path in front.
  ASSERT_TRUE(base::WriteFileAtomic(f.path, "[]"));
  EXPECT_TRUE(hardenServerConfig(f.path, f.lock, f.host).error().message().starts_with(
      "reading " + f.path + ": "));
}

TEST(EnableSync, KeepsACustomRouteAndReportsEachStep) {
  Fixture f;
  ASSERT_TRUE(base::WriteFileAtomic(f.path, kCustom));
  // Captures the fixture by reference, so each call sees whatever the file holds at that moment.
  const auto route = [&] { return hardenForSync(f.path, f.lock, f.host); };
  auto on = enableSync(route, [] { return base::Ok(); });
  ASSERT_TRUE(on.status);
  EXPECT_EQ(on.text, std::string(kCustomRouteNote) +
                         "\n✓ Rule sync is on: the store listens on 127.0.0.1:51781 and is "
                         "reachable only through your tunnel.");
  // The custom route is kept byte for byte and nothing restarts, yet the sync still counts as
  // switched on.
  EXPECT_EQ(f.contents(), kCustom);
  EXPECT_EQ(f.host.restarts, 0);

  // With no custom rules in the file, the same route step now hardens it.
  ASSERT_TRUE(base::WriteFileAtomic(f.path, kNoRules));
  auto failed = enableSync(route, [] { return base::Fail(base::Error("systemctl enable: boom")); });
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(),
            "the server's routing is ready, but the sync store did not start: systemctl enable: boom");
  // The failed store step doesn't take back the route: both its text and the hardened file remain.
  EXPECT_TRUE(failed.text.starts_with("✓ Hardened: "));
  EXPECT_EQ(*srvgen::HardenState(f.contents()), "hardened");

  auto no_route = enableSync(
      [] { return base::Result<std::string>(base::Fail(base::Error("no config"))); },
      [] { ADD_FAILURE() << "the store step ran"; return base::Ok(); });
  EXPECT_EQ(no_route.status.error().message(), "no config");
  EXPECT_EQ(no_route.text, "");
}

TEST(ServerHardenCheck, EachRouteStateAndAnUnreadableFile) {
  Fixture fx;
  struct Case {
    const char* name;
    std::string doc;
    std::string status;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"hardened", srvgen::Harden(kNoRules)->doc, "ok", ""},
      {"custom", kCustom, "warn", "sudo trelm server harden (replaces them with trelm's)"},
      {"no rules", kNoRules, "warn", "sudo trelm server harden"},
      {"not json", "{", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(fx.path, c.doc, {.mode = 0600}));
    const doctor::Check check = serverHardenCheck(fx.path);
    EXPECT_EQ(check.Name, "hardened");
    EXPECT_EQ(check.Status, c.status);
    EXPECT_EQ(check.Hint, c.hint);
    // A detail appears exactly when there is a status, so an unclassifiable file yields neither.
    EXPECT_EQ(check.Detail.empty(), c.status.empty());
  }
  EXPECT_EQ(serverHardenCheck(fx.dir.Join("missing.json")).Status, "");
}

}  // namespace
}  // namespace trelm::serverhost
