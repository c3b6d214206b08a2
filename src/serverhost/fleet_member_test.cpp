/*
 * Drives parsing and the full add and remove path against a temporary configuration file, with a
 * fake host in place of the real service. Fixture holds the file, the host and the dependencies,
 * and counts calls to the store; UpHost counts restarts. Together the counters show how far a run
 * got: refused input reaches neither, while an add that changes nothing reaches the store but
 * causes no restart. The tests also cover batches, parallel runs and a failing store.
 */
#include "serverhost/fleet_member.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "srvgen/server_doc.h"

namespace trelm::serverhost {
namespace {

// kA and kB are in the fixture's configuration from the start; kC is not, and its upper-case
// digits test the other half of isHex.
constexpr std::string_view kA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view kB = "0a1b2c3d-0000-4000-8000-00000000000b";
constexpr std::string_view kC = "0A1B2C3D-0000-4000-8000-00000000000C";

// The server is up and holds its port from the first restart on.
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
  // Returns at once, so any wait in the rewrite costs the tests no time.
  void Sleep(std::chrono::milliseconds) override {}
};

// deps is built from dir and points at host, so both have to be declared before it. The lambda
// also captures this, so a copied or moved Fixture would still refer to the original.
struct Fixture {
  base::TempDir dir;
  UpHost host;
  int store_calls = 0;
  fleetMemberDeps deps{.config_path = dir.Join("sbserver.json"),
                       .lock_path = dir.Join("server.lock"),
                       .host = &host,
                       .ensure_store = {}};
  Fixture() {
    deps.ensure_store = [this]() -> base::Result<std::string> {
      ++store_calls;
      return std::string();
    };
    // Both users are listed under vless and none under hysteria2, which is what lets an add with a
    // password for kA count as a change.
    const std::string doc = fmt::format(
        R"({{"inbounds": [{{"type": "vless", "listen_port": 443, "users": [{{"uuid": "{}"}}, {{"uuid": "{}"}}]}},
            {{"type": "hysteria2", "listen_port": 443, "users": []}}]}})",
        kA, kB);
    EXPECT_TRUE(base::WriteFileAtomic(deps.config_path, doc));
  }
  std::string doc() const { return *base::ReadFile(deps.config_path); }
};

TEST(FleetMemberInput, RefusalsComeBeforeAnythingIsRead) {
  const std::string object_sentence =
      "stdin must be one line of JSON {\"uuid\":...,\"hy2_password\":...}";
  const std::string batch_sentence =
      "stdin must be one line of JSON: an object {\"uuid\":...} or a non-empty array of them";
  // " [ " shows that the input is trimmed before its first character is looked at. "[{}, 1]" stops
  // at its first element, so it reports the uuid and not the wrong type of the second.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing or invalid uuid"},
      {"[]", batch_sentence},
      {" [ ", batch_sentence},
      {"{\"uuid\": \"{0a1b2c3d-0000-4000-8000-00000000000a}\"}", "missing or invalid uuid"},
      {"{\"uuid\": 5}", "missing or invalid uuid"},
      {"[{}, 1]", "missing or invalid uuid"},
      {"[1]", object_sentence},
      {"not json", object_sentence},
      {"\"text\"", object_sentence},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    Fixture f;
    const std::string before = f.doc();
    f.deps.config_path = f.dir.Join("absent.json");  // reading it would fail differently
    auto out = runFleetMember(input, true, f.deps);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), error);
    EXPECT_EQ(f.store_calls, 0);
    EXPECT_EQ(f.host.restarts, 0);
  }
}

// The spaces inside the uuid string go, its case stays as given, and the unknown member "x" is
// ignored.
TEST(FleetMemberInput, AcceptsUpperCaseHexAndTrimsTheUuid) {
  auto request = parseFleetMemberInput(fmt::format("  {{\"uuid\": \" {} \", \"x\": 1}}\n", kC));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_FALSE(request->batch);
  EXPECT_EQ(request->credentials, (std::vector<fleetCredential>{{std::string(kC), ""}}));
}

// The password alone fills the limit, so the cut drops the closing quote and brace and leaves JSON
// that cannot be parsed.
TEST(FleetMemberInput, CutInputIsRefused) {
  std::string big = fmt::format("{{\"uuid\": \"{}\", \"hy2_password\": \"", kC);
  big.append(kMaxFleetMemberInput, 'x');
  big += "\"}";
  auto request = parseFleetMemberInput(std::string_view(big).substr(0, kMaxFleetMemberInput));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(),
            "stdin must be one line of JSON {\"uuid\":...,\"hy2_password\":...}");
}

TEST(FleetMember, ResultLinesByteForByte) {
  struct Case {
    std::string input;
    bool add;
    std::string out;
    int restarts;
  };
  // kA without a password changes nothing, but with one it is added, since hysteria2 has no user
  // yet. The batches mix known and unknown uuids: of kA, kB and kC only kC is new, and of kA and
  // kC only kA can be removed.
  const std::vector<Case> cases = {
      {fmt::format(R"({{"uuid":"{}"}})", kC), true, "member added\n", 1},
      {fmt::format(R"({{"uuid":"{}"}})", kA), true, "member already present\n", 0},
      {fmt::format(R"({{"uuid":"{}","hy2_password":"pw"}})", kA), true, "member added\n", 1},
      {fmt::format(R"({{"uuid":"{}"}})", kA), false, "member removed\n", 1},
      {fmt::format(R"({{"uuid":"{}"}})", kC), false, "member already absent\n", 0},
      {fmt::format(R"([{{"uuid":"{}"}},{{"uuid":"{}"}},{{"uuid":"{}"}}])", kA, kB, kC), true,
       "members added 1\n", 1},
      {fmt::format(R"([{{"uuid":"{}"}},{{"uuid":"{}"}}])", kA, kC), false, "members removed 1\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh fixture for each case, so no edit or count carries over to the next.
    Fixture f;
    auto out = runFleetMember(c.input, c.add, f.deps);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.out);
    EXPECT_EQ(f.host.restarts, c.restarts);
    // An add calls the store once even when the member is already present, because that is only
    // found out later.
    EXPECT_EQ(f.store_calls, c.add ? 1 : 0);
  }
}

TEST(FleetMember, BatchIsOneRewriteAndEveryUuidLands) {
  Fixture f;
  std::string batch = "[";
  std::vector<std::string> uuids;
  for (int i = 0; i < 50; ++i) {
    // {:012x} pads to the twelve digits of the last group: 49 ends in 000000000031.
    uuids.push_back(fmt::format("11111111-2222-4333-8444-{:012x}", i));
    batch += fmt::format("{}{{\"uuid\":\"{}\",\"hy2_password\":\"p{}\"}}", i ? "," : "", uuids.back(), i);
  }
  batch += "]";
  auto out = runFleetMember(batch, true, f.deps);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "members added 50\n");
  // Fifty users cost one restart, because the batch is applied as a single edit.
  EXPECT_EQ(f.host.restarts, 1);
  for (const auto& uuid : uuids) EXPECT_TRUE(*srvgen::HasRealityUser(f.doc(), uuid)) << uuid;
}

// Without the lock two runs could read the same document, and the later write would drop the user
// added by the earlier one. Looking for each uuid at the end would reveal such a loss even if
// every run reported success.
TEST(FleetMember, ConcurrentAddsLoseNoUuid) {
  Fixture f;
  std::vector<std::string> uuids;
  for (int i = 0; i < 10; ++i) uuids.push_back(fmt::format("22222222-2222-4333-8444-{:012x}", i));
  std::vector<std::thread> runs;
  std::atomic<int> failures{0};
  for (const auto& uuid : uuids) {
    // The uuid is copied into each thread; the fixture and the failure count are shared by
    // reference and outlive the threads, which are joined below.
    runs.emplace_back([&, uuid] {
      // Each run opens the lock file itself, as separate processes do.
      auto out = runFleetMember(fmt::format(R"({{"uuid":"{}"}})", uuid), true, f.deps);
      // Only counted here and checked after the joins, in the test's own thread.
      if (!out) ++failures;
    });
  }
  for (auto& run : runs) run.join();
  EXPECT_EQ(failures, 0);
  for (const auto& uuid : uuids) EXPECT_TRUE(*srvgen::HasRealityUser(f.doc(), uuid)) << uuid;
}

// kC is absent from the fixture, so going on after the failure would change the file; comparing
// the whole text shows that nothing was written.
TEST(FleetMember, StoreFailureAddsNothing) {
  Fixture f;
  const std::string before = f.doc();
  f.deps.ensure_store = []() -> base::Result<std::string> {
    return base::Fail(base::Error("systemctl enable: boom"));
  };
  auto out = runFleetMember(fmt::format(R"({{"uuid":"{}"}})", kC), true, f.deps);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "this server's store for the fleet could not be turned on (trelm server enable-sync): "
            "systemctl enable: boom; no credential was added");
  EXPECT_EQ(f.doc(), before);
}

}  // namespace
}  // namespace trelm::serverhost
