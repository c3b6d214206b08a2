// The Guardian's local API and command line against a real `trelm guardian` (root) in the
// client namespace, as launchd runs it: the doctor over the real routing table, strict request
// bodies, the typed client as each local user, and `trelm up`, `status` and `down` as a person
// runs them. Protection is proven as in guardian_daemon_test.cpp: a capture on the client's
// physical veth and the routing tables compared before and after.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "guardian_daemon_fixture.h"
#include "guardianapi/client.h"
#include "server_side.h"
#include "pid_namespace.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::LineLog;
using testing::HasSubstr;
using testing::Not;

using e2e::kOtherUser;
using e2e::kOwner;
using e2e::kSocket;
using e2e::kWebPort;

class GuardianDaemonAPITest : public e2e::GuardianDaemonFixture {};
// While protected, the doctor answers within its 10 s with the main server probed by the Core
// and the Core's bypass routes looked up in the real routing table: a route taken out of the
// table is missing from its count. A settings change that needs a new Core (the UDP mode) is
// made behind the barrier: a probe sending to a public address once a millisecond through the
// whole restart leaves no packet on the physical veth but the proxy server's.
TEST_F(GuardianDaemonAPITest, TheDoctorReadsTheRealTableAndASettingsRestartKeepsTheKillSwitch) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();

  const auto doctor = [&] {
    const auto asked = std::chrono::steady_clock::now();
    auto [code, body] = Curl(kOwner, "GET", "/v1/doctor", "", 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_EQ(code, 200) << body;
    std::map<std::string, nlohmann::json> checks;
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed["checks"].is_array()) {
      for (const auto& check : parsed["checks"]) checks[check.value("name", "")] = check;
    }
    return checks;
  };
  auto checks = doctor();
  EXPECT_EQ(checks["probe"].value("status", ""), "ok") << checks["probe"].dump();
  EXPECT_THAT(checks["probe"].value("detail", ""),
              testing::MatchesRegex("tcp " + server_ip_ + ":" + std::to_string(e2e::kSSPort) + " [0-9]+ms"));
  auto record = nlohmann::json::parse(InsideOutput({"cat", "/var/run/trelm/bypass-routes.json"}), nullptr, false);
  ASSERT_TRUE(record.is_array() && !record.empty()) << record.dump();
  std::vector<std::string> routed;
  for (const auto& entry : record) {
    const std::string shown(base::TrimSpace(InsideOutput({"ip", "-4", "route", "show", "exact", entry.get<std::string>()})));
    if (shown.find(" via ") != std::string::npos) routed.push_back(shown);
  }
  ASSERT_FALSE(routed.empty()) << record.dump() << Tables();
  EXPECT_EQ(checks["bypass_routes"].value("status", ""), "ok") << checks["bypass_routes"].dump();
  EXPECT_EQ(checks["bypass_routes"].value("detail", ""),
            fmt::format("trelm's {} bypass route(s) go through today's gateway ({})", routed.size(), server_ip_));
  std::vector<std::string> route = {"ip", "-4", "route", "del"};
  for (std::string_view field : base::Fields(routed.front())) route.emplace_back(field);
  ASSERT_TRUE(InsideSucceeds(route));
  const auto without_one = doctor();
  route[3] = "add";
  EXPECT_TRUE(InsideSucceeds(route)) << base::JoinStrings(route, " ");
  // With the last one gone the doctor finds none of them in the table.
  EXPECT_EQ(without_one.at("bypass_routes").value("detail", ""),
            routed.size() == 1
                ? std::string("trelm has no bypass routes in the routing table")
                : fmt::format("trelm's {} bypass route(s) go through today's gateway ({})", routed.size() - 1,
                              server_ip_));

  const std::int64_t first_core = CorePID();
  LineLog probe_log;
  base::ProcessSpec probe_spec{.path = TRELM_LEAK_PROBE_PATH, .args = {web_ip_}};
  probe_spec.stdout_to = base::Output::Lines([&](std::string_view l) { probe_log.Add(l); });
  probe_spec.stderr_to = base::Output::Lines([&](std::string_view l) { probe_log.Add(l); });
  auto probe = client_->Start(std::move(probe_spec));
  ASSERT_TRUE(probe) << probe.error().message();
  ASSERT_TRUE(probe_log.WaitFor("probing", 5s)) << probe_log.Text();
  auto changed = Curl(kOwner, "POST", "/v1/settings", R"({"action":"set_udp_mode","udp_mode":"block"})", 90s);
  EXPECT_EQ(changed.first, 200) << changed.second << GuardianLog();
  EXPECT_THAT(changed.second, HasSubstr(R"("applied":"now")"));
  const std::int64_t second_core = CorePID();
  EXPECT_NE(second_core, first_core);
  EXPECT_EQ(Protection(), "protected");
  ASSERT_TRUE((*probe)->Signal(SIGKILL));
  (*probe)->Wait();
  auto page = RunInside({"curl", "-sS", "--max-time", "20", "http://web.test:" + std::to_string(kWebPort) + "/"});
  EXPECT_TRUE(page && page->Success()) << (page ? page->output : page.error().message()) << CoreLog();

  auto down = Curl("root", "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  EXPECT_TRUE(e2e::WaitUntil([&] { return !Alive(second_core); }, 20s));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), before) << GuardianLog();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << GuardianLog() << CoreLog();
  EXPECT_THAT(capture_->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)),
              Not(testing::IsEmpty()));
}

// Strict bodies end to end: an unknown key, a key spelt otherwise, trailing data, a body over
// the route's limit or a value that fails validation gets the route's 400 text; a valid update
// reaches the Guardian, which says this build has none, a valid recovery while off is ignored;
// the release check, whose release site cannot be reached from here, answers 503.
TEST_F(GuardianDaemonAPITest, StrictBodiesAreRefusedWithTheRoutesTexts) {
  StartGuardian();
  const std::string sha(64, 'a');
  const std::string valid_update = R"({"transaction_id":"tx-1","from_version":"v1.0.0","to_version":"v1.0.1",)"
                                   R"("asset_sha256":")" + sha + R"(","package_path":"/var/lib/trelm/update/trelm.pkg",)"
                                   R"("app_path":"","app_uid":0,"app_gid":0})";
  const std::string bad_update = R"({"error":"invalid update metadata"})";
  const std::string bad_recovery = R"({"error":"invalid recovery metadata"})";
  struct Case {
    std::string user, method, target, body;
    int code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root", "POST", "/v1/migrate", R"({"unknown":1})", 400, R"({"error":"invalid migration metadata"})"},
      {"root", "POST", "/v1/update", R"({"transaction_id":"tx-1","unknown":1})", 400, bad_update},
      {"root", "POST", "/v1/update", R"({"Transaction_ID":"tx-1"})", 400, bad_update},
      {"root", "POST", "/v1/update", valid_update + " {}", 400, bad_update},
      {"root", "POST", "/v1/update", R"({"transaction_id":")" + std::string(70 * 1024, 'x') + R"("})", 400, bad_update},
      {"root", "POST", "/v1/update", R"({"transaction_id":"tx-1","app_uid":"0"})", 400, bad_update},
      {"root", "POST", "/v1/update", R"({"transaction_id":"tx 1"})", 400, bad_update},
      // Protection is off: nothing to hand over, before the package is looked at.
      {"root", "POST", "/v1/update", valid_update, 500,
       R"({"code":"update_state_invalid","error":"guardian operation failed"})"},
      {kOwner, "POST", "/v1/update", valid_update, 403, R"({"error":"mutation requires root peer"})"},
      {kOwner, "POST", "/v1/recoveries", R"({"reason":"underlay_changed","extra":true})", 400, bad_recovery},
      {kOwner, "POST", "/v1/recoveries", R"({"Reason":"manual"})", 400, bad_recovery},
      {kOwner, "POST", "/v1/recoveries", R"({"reason":"manual"} {})", 400, bad_recovery},
      {kOwner, "POST", "/v1/recoveries", R"({"reason":"manual","generation":")" + std::string(5000, 'g') + R"("})", 400,
       bad_recovery},
      {kOwner, "POST", "/v1/recoveries", R"({"reason":"sunspots"})", 400, bad_recovery},
      {kOtherUser, "POST", "/v1/recoveries", R"({"reason":"manual"})", 403,
       R"({"error":"recovery requires owner or root peer"})"},
      {"root", "GET", "/v1/update-check", "", 503, R"({"error":"update check unavailable"})"},
  };
  for (const auto& c : cases) {
    auto [code, body] = Curl(c.user, c.method, c.target, c.body, 20s);
    EXPECT_EQ(code, c.code) << c.user << " " << c.target << " " << c.body.substr(0, 80) << " " << body;
    EXPECT_EQ(body, c.want + "\n") << c.user << " " << c.target << " " << c.body.substr(0, 80);
  }
  // With protection off a valid recovery request is recorded as ignored and answered at once.
  auto [code, body] = Curl(kOwner, "POST", "/v1/recoveries", R"({"reason":"manual"})", 20s);
  EXPECT_EQ(code, 202) << body;
  auto ignored = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(ignored.is_object()) << body;
  EXPECT_EQ(ignored.value("state", ""), "ignored") << body;
  EXPECT_EQ(ignored.value("stage", ""), "off") << body;
  EXPECT_EQ(ignored.value("reason", ""), "manual") << body;
  EXPECT_EQ(Curl(kOwner, "GET", "/v1/recoveries/current").second, body) << "the current recovery";
  const std::string log = GuardianLog();
  EXPECT_THAT(log, HasSubstr("guardian_mutation_failed err=update_state_invalid"));
  EXPECT_THAT(log, HasSubstr(R"(network_recovery {"recovery_id":"recovery-1","generation":"","reason":"manual",)"
                             R"("state":"ignored","stage":"off","attempt":1,"duration_ms":0,"error_code":""})"));
  EXPECT_THAT(log, HasSubstr("guardian_update_check_failed err=looking up the latest version: Get "));
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
}

// The typed client in processes of the local users: every user reads the status, only the
// owner's and root's see the server; another user's change is refused with the client's HTTP
// kind; a watcher of the owner is woken by the owner's Up; the owner's recovery is accepted,
// an update from a version that does not run is refused.
TEST_F(GuardianDaemonAPITest, TheTypedClientAsEachLocalUser) {
  const std::string before = Tables();
  StartGuardian();
  const auto client = [&](const std::string& user, std::vector<std::string> args) {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", TRELM_GUARDIAN_CLIENT_DRIVER_PATH, kSocket};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = RunInside(argv, 100s);
    return ran ? std::string(base::TrimSpace(ran->output)) : ran.error().message();
  };
  for (const std::string user : {"root", kOwner, kOtherUser}) {
    EXPECT_THAT(client(user, {"status"}), testing::StartsWith("protection=off generation=")) << user;
  }
  EXPECT_THAT(client(kOtherUser, {"up"}), testing::StartsWith("http status=403 code=: ")) << GuardianLog();
  const std::string off = client(kOwner, {"status"});
  const std::string generation = off.substr(off.find("generation=") + 11, off.find(" server=") - off.find("generation=") - 11);
  auto watcher = std::async(std::launch::async, [&] { return client(kOwner, {"watch", generation}); });
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(client(kOwner, {"up"}), testing::StartsWith("protection=protected ")) << GuardianLog();
  const std::string woken = watcher.get();
  EXPECT_THAT(woken, testing::StartsWith("protection="));
  EXPECT_THAT(woken, Not(HasSubstr(" generation=" + generation + " "))) << "woken by a new generation";
  EXPECT_THAT(client(kOwner, {"status"}), testing::EndsWith(" server=" + server_ip_));
  EXPECT_THAT(client(kOtherUser, {"status"}), testing::EndsWith(" server="));
  EXPECT_EQ(client(kOwner, {"recovery"}), "recovery state=idle stage=idle");
  EXPECT_EQ(client(kOwner, {"recover", "manual"}), "recovery state=accepted stage=queued");
  EXPECT_THAT(client(kOtherUser, {"recover", "manual"}), testing::StartsWith("http status=403 code=: "));
  EXPECT_THAT(client(kOwner, {"update"}), testing::StartsWith("http status=403 code=: "));
  EXPECT_THAT(client("root", {"update"}), testing::StartsWith("http status=500 code=update_state_invalid: "))
      << "the update starts from a version that does not run";
  EXPECT_THAT(client(kOwner, {"down"}), testing::StartsWith("protection=off ")) << GuardianLog();
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  EXPECT_EQ(Tables(), before) << GuardianLog();
}

// The everyday commands as a person runs them, with launchd played by the stand-in: a root
// `trelm up` installs and starts the Guardian and protects; `trelm status` and `--json` while
// protected, after the Core was killed and while off; `status --watch` printing each change
// once and ending cleanly on Ctrl-C; the owner's own `trelm down` and `trelm up`; a root
// `trelm down` that gives the tables back.
TEST_F(GuardianDaemonAPITest, UpStatusWatchAndDownCommands) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  // Where launchd keeps its units and the installed executable: folders of this namespace's own.
  for (const char* folder : {"/Library/LaunchDaemons", "/usr/local/bin"}) {
    auto mounted = pid_ns_->MountTmpfs(folder, 0755);
    ASSERT_TRUE(mounted) << mounted.error().message();
  }
  ASSERT_TRUE(InsideSucceeds({"ln", "-s", TRELM_EXE_PATH, "/usr/local/bin/trelm"}));
  ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  const auto trelm_as = [&](const std::string& user, std::vector<std::string> args) {
    args.insert(args.begin(), TRELM_EXE_PATH);
    if (user != "root") args.insert(args.begin(), {"runuser", "-u", user, "--"});
    auto ran = RunInside(std::move(args), 100s);
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  };
  const auto trelm = [&](std::vector<std::string> args) { return trelm_as("root", std::move(args)); };
  const auto launchd_log = [&] { return InsideOutput({"cat", "/var/log/trelm-guard.err.log"}); };
  constexpr char kUpSummary[] =
      "• Guardian taking over and starting trelm protection\n✓ Guardian trelm is now Protected\n\n"
      "trelm is on\n  Status     Protected\n  Tunnel     ";
  // Nobody is logged in at this machine's console, so `up` says on standard error that the menu
  // bar did not start; the summary on standard output is whole around it.
  const std::string no_menu =
      "⚠️  trelm is protected, but the menu bar did not start: no logged-in console user\n";
  const auto summary = [&](std::string output) {
    EXPECT_THAT(output, HasSubstr(no_menu));
    if (const auto at = output.find(no_menu); at != std::string::npos) output.erase(at, no_menu.size());
    return output;
  };

  const auto up = trelm({"up"});
  ASSERT_TRUE(up.Success()) << up.output << launchd_log();
  EXPECT_THAT(summary(up.output), testing::StartsWith(kUpSummary));
  EXPECT_THAT(up.output, HasSubstr("\n  UDP Relay  On\n  DNS        Handled by trelm (Ethernet " + physical_ + ")\n"));
  EXPECT_EQ(InsideOutput({"stat", "-c", "%a %u:%g", "/Library/LaunchDaemons/com.orvane.trelm.guard.plist",
                            "/var/log/trelm-guard.err.log"}),
            "644 0:0\n600 0:0\n");
  EXPECT_THAT(launchd_log(), HasSubstr("guardian_"));

  const auto on = trelm({"status", "--json"});
  EXPECT_THAT(on.output, HasSubstr("\"core_available\": true,\n  \"core_evidence\": \"local_status_socket\""));
  EXPECT_THAT(on.output, HasSubstr("\"protection_state\": \"protected\""));
  EXPECT_THAT(trelm({"status"}).output, testing::StartsWith("trelm protection\n  Status  Protected\n"));

  e2e::LineLog watched;
  base::ProcessSpec watch_spec = Inside({TRELM_EXE_PATH, "status", "--watch"});
  watch_spec.stdout_to = base::Output::Lines([&](std::string_view l) { watched.Add(l); });
  watch_spec.stderr_to = base::Output::Lines([&](std::string_view l) { watched.Add(l); });
  auto watch = base::Process::Start(base::Context::Background(), std::move(watch_spec));
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(watched.WaitFor("protection=protected desired=on", 10s)) << watched.Text();

  // The Core killed: each form says so until the Guardian's restart behind the barrier.
  const auto kill_core_until = [&](const std::function<bool()>& seen) {
    const std::int64_t core = CorePID();
    ASSERT_TRUE(InsideSucceeds({"kill", "-9", std::to_string(core)}));
    EXPECT_TRUE(e2e::WaitUntil(seen, 10s));
    ASSERT_TRUE(e2e::WaitUntil([&] { return Protection() == "protected" && CorePID() != core; }, 60s))
        << launchd_log();
  };
  kill_core_until([&] {
    return trelm({"status", "--json"}).output.find("\"protection_state\": \"protected\"") == std::string::npos;
  });
  kill_core_until([&] { return trelm({"status"}).output.starts_with("trelm protection (partial)\n  Guardian "); });

  // The owner turns protection off and on again without sudo; launchd is left as it is.
  const auto owner_down = trelm_as(kOwner, {"down"});
  EXPECT_TRUE(owner_down.Success()) << owner_down.output << owner_down.error_output;
  EXPECT_THAT(owner_down.output, HasSubstr("✓ Guardian trelm stopped, network restored\n"));
  EXPECT_TRUE(watched.WaitFor("protection=off desired=off\n", 10s)) << watched.Text();
  const auto owner_up = trelm_as(kOwner, {"up"});
  ASSERT_TRUE(owner_up.Success()) << owner_up.output << owner_up.error_output << launchd_log();
  EXPECT_THAT(summary(owner_up.output), testing::StartsWith(kUpSummary));

  const auto down = trelm({"down"});
  EXPECT_TRUE(down.Success()) << down.output;
  EXPECT_THAT(down.output, HasSubstr("✓ Guardian trelm stopped, network restored\n"
                                     "✅ Protection is off. It stays off after a reboot; trelm up "
                                     "turns it back on.\n"));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        const std::string text = watched.Text();
        return text.find("protection=off desired=off", text.rfind("protection=protected")) != std::string::npos;
      },
      10s))
      << watched.Text();
  EXPECT_EQ(Tables(), before) << launchd_log();
  EXPECT_THAT(trelm({"status"}).output,
              testing::StartsWith("trelm protection\n  Status  Off\n  Turn it on: sudo trelm up\n"));
  const auto off = trelm({"status", "--json"});
  EXPECT_TRUE(off.Success());
  EXPECT_THAT(off.output, HasSubstr("\"desired\": \"off\",\n  \"protection_state\": \"off\","));

  // Ctrl-C ends the watch with status 0 and nothing more said; it printed each generation once.
  ASSERT_TRUE(InsideSucceeds({"pkill", "-INT", "-f", "^" TRELM_EXE_PATH " status --watch"}));
  const auto watch_end = (*watch)->Wait();
  EXPECT_TRUE(watch_end.Success()) << watch_end.exit_code << " " << watch_end.term_signal;
  std::set<std::string> generations;
  // Split keeps views into its text: the text must outlive the loop.
  const std::string watched_text = watched.Text();
  for (std::string_view line : base::Split(watched_text, "\n")) {
    if (line.empty()) continue;
    const auto at = line.find("] generation=");
    ASSERT_NE(at, std::string_view::npos) << line;
    EXPECT_TRUE(generations.insert(std::string(line.substr(at, line.find(' ', at + 2) - at))).second) << line;
  }

  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << launchd_log();
  EXPECT_THAT(capture_->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)), Not(testing::IsEmpty()));
}

}  // namespace
}  // namespace trelm
