// Phone pairing under a real `trelm guardian` in router mode, in a namespace of its own with a
// "br-lan" bridge: an independent phone client (Python, tests/phone-client) pins the router by
// its id over TLS and pairs with the code the router-mode hook was handed on its standard
// input, then manages the router with the key it just paired; on the console's sessions a wrong
// code burns only the address that sent it, three burns lock that address out, and the owner's
// phone still pairs, also while a host of six addresses keeps guessing.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "phone_client.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::LineLog;
using e2e::PhoneRun;
using testing::HasSubstr;
using testsupport::NetNamespace;

using e2e::kPython;
constexpr char kSocket[] = "/var/run/trelm/guardian.sock";

// The router's screen: the hook writes what it is asked to show into a file beside it. The
// code comes on its standard input; its arguments are saved too, to show the code is not there.
constexpr char kHook[] = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$@" >> "$dir/hook-args"
case "$1" in
  pair-show) read code; echo "$code" > "$dir/screen" ;;
  pair-clear) echo cleared > "$dir/screen" ;;
  pair-done) echo "done $2" > "$dir/screen" ;;
esac
)";

class PhonePairingTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {kPython, "curl"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto probe = base::RunProcess(base::Context::Background(),
                                  {.path = kPython, .args = {"-c", "import cryptography, nacl"}});
    if (!probe || !probe->Success()) GTEST_SKIP() << "python3-cryptography or python3-nacl is missing";
    auto ns = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    subnet_ = "192.168." + std::to_string(::getpid() % 250 + 1) + ".";
    ASSERT_TRUE(ns_->Exec({"ip", "link", "add", "br-lan", "type", "bridge"}));
    // The router's address, then two phones' (the client binds to them as its source).
    for (const char* host : {"1", "21", "22"}) {
      ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", subnet_ + host + "/24", "dev", "br-lan"}));
    }
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "br-lan", "up"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "10.77.0.2/24", "dev", "wan0"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "wan0", "up"}));
    ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "default", "via", "10.77.0.1", "dev", "wan0"}));
    config_ = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(
        config_, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, "pair-secret", "10.9.9.9", e2e::kSSPort) +
                     "\"\nmode: router\nrouter:\n  lan_cidrs: [\"" + subnet_ + "0/24\"]\n"));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("router-mode-hook"), kHook, {.mode = 0755}));
    ASSERT_EQ(::chmod(dir_.Join("router-mode-hook").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    StartGuardian();
  }

  void StartGuardian() {
    // The Guardian scans the process table for Cores: a table of its own keeps the Cores of
    // tests running beside it out.
    auto pid_ns = e2e::PidNamespace::Start(*ns_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    base::ProcessSpec spec = pid_ns_->Enter({TRELM_EXE_PATH, "guardian", "--config", config_});
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    guardian_ = std::move(*started);
    const std::string marker = "guardian_lan_api_listening addr=" + subnet_ + "1:8091 router_id=";
    ASSERT_TRUE(log_.WaitFor(marker, 30s)) << log_.Text();
    const std::string text = log_.Text();
    const auto at = text.find(marker) + marker.size();
    router_id_ = text.substr(at, text.find('\n', at) - at);
    ASSERT_EQ(router_id_.size(), 16u);
    // The console route is served once the local API's socket answers.
    ASSERT_TRUE(e2e::WaitUntil([&] { return Curl("GET", "/v1/status", "").first == 200; }, 30s)) << log_.Text();
  }

  std::pair<int, std::string> Curl(const std::string& method, const std::string& target, const std::string& body) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--unix-socket", kSocket,
                                     "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("http://local" + target);
    auto ran = ns_->Run({.path = argv[0], .args = {argv.begin() + 1, argv.end()}}, 15s);
    if (!ran) return {0, ran.error().message()};
    const auto last = ran->output.rfind('\n');
    if (last == std::string::npos) return {0, ran->output};
    return {std::atoi(ran->output.c_str() + last + 1), ran->output.substr(0, last)};
  }

  // The console's pairing: the code the terminal would show.
  std::string ConsoleCode(const std::string& role) {
    auto [status, body] = Curl("POST", "/v1/router/pair", "{\"role\":\"" + role + "\"}");
    EXPECT_EQ(status, 200) << body;
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return "";
    EXPECT_EQ(parsed.value("router_id", ""), router_id_);
    EXPECT_EQ(parsed.value("expires_in", 0), 120);
    return parsed.value("code", "");
  }

  // The phone at `source` runs one pairing command against the router.
  PhoneRun Phone(const std::string& source, std::vector<std::string> args) {
    return Client("pair", source, std::move(args));
  }

  PhoneRun Client(const std::string& command, const std::string& source, std::vector<std::string> args) {
    std::vector<std::string> all{command, "--router", subnet_ + "1:8091", "--router-id", router_id_,
                                 "--source", subnet_ + source};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::RunPhone(*ns_, all);
  }

  // The phone at `source` learns the open viewer session's id and guesses its code wrong; the
  // session's id.
  std::string GuessWrong(const std::string& source, const std::string& right) {
    const PhoneRun take = Phone(source, {"--role", "viewer", "--start-only"});
    EXPECT_EQ(take.exit_code, 0) << take.output << log_.Text();
    const std::string id = take.Body("start").value("session", "");
    EXPECT_LE(take.Body("start").value("expires_in", 999), 120);
    const std::string wrong = right == "000000" ? "000001" : "000000";
    const PhoneRun guessed = Phone(source, {"--role", "viewer", "--session=" + id, "--code", wrong, "--confirm-anyway"});
    EXPECT_EQ(guessed.exit_code, 2) << guessed.output;
    EXPECT_EQ(guessed.Body("router_confirmation").value("matches", true), false);
    EXPECT_EQ(guessed.Step("confirm").value("status", 0), 403);
    EXPECT_EQ(guessed.Body("confirm").value("code", ""), "pair_failed");
    return id;
  }

  // The phone at `source` starts on the open viewer session and pairs with the code.
  bool PairViewer(const std::string& source, const std::string& id, const std::string& code, const std::string& name) {
    const PhoneRun take = Phone(source, {"--role", "viewer", "--start-only"});
    EXPECT_EQ(take.Body("start").value("session", ""), id) << take.output;
    const PhoneRun paired = Phone(source, {"--role", "viewer", "--session=" + id, "--code", code, "--name", name});
    EXPECT_EQ(paired.exit_code, 0) << paired.output << log_.Text();
    return paired.Body("confirm").value("role", "") == "viewer";
  }

  std::string Screen() { return std::string(base::TrimSpace(base::ReadFile(dir_.Join("screen")).value_or(""))); }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<base::Process> guardian_;
  // Ends first: killing its init ends the Guardian and all it started.
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  LineLog log_;
  std::string subnet_;
  std::string config_;
  std::string router_id_;
};

TEST_F(PhonePairingTest, ThePhoneWithTheScreensCodePairsAndWrongCodesLockOutOnlyTheirAddress) {
  if (IsSkipped()) return;
  // A phone-started session: the router's screen shows the code, which the user types in.
  const PhoneRun started = Phone("21", {"--role", "manager", "--start-only"});
  ASSERT_EQ(started.exit_code, 0) << started.output << log_.Text();
  const std::string session = started.Body("start").value("session", "");
  ASSERT_EQ(session.size(), 22u) << started.output;
  EXPECT_EQ(started.Body("start").value("expires_in", 0), 120);
  const std::string code = Screen();
  ASSERT_EQ(code.size(), 6u) << code << log_.Text();
  const std::string hook_args = base::ReadFile(dir_.Join("hook-args")).value_or("");
  EXPECT_THAT(hook_args, HasSubstr("pair-show\n"));
  EXPECT_EQ(hook_args.find(code), std::string::npos) << "the code is never on the hook's command line";

  const std::string key = dir_.Join("ann.pem");
  const PhoneRun paired = Phone("21", {"--role", "manager", "--session=" + session, "--code", code, "--name",
                                       "Ann's phone", "--key-out", key});
  ASSERT_EQ(paired.exit_code, 0) << paired.output << log_.Text();
  const auto confirmed = paired.Body("confirm");
  EXPECT_EQ(confirmed.value("role", ""), "manager");
  EXPECT_EQ(confirmed.value("router_id", ""), router_id_);
  EXPECT_EQ(Screen(), "done Ann's phone");
  const auto trust = nlohmann::json::parse(base::ReadFile(dir_.Join("router-trust.json")).value_or("[]"));
  ASSERT_EQ(trust.size(), 1u) << trust.dump();
  EXPECT_EQ(trust[0].value("key_id", ""), confirmed.value("key_id", "x"));
  EXPECT_EQ(trust[0].value("source", ""), "pairing");
  EXPECT_EQ(trust[0].value("name", ""), "Ann's phone");
  EXPECT_THAT(log_.Text(), HasSubstr("guardian_lan_paired role=manager key=" + confirmed.value("key_id", "") +
                                     " name=\"Ann's phone\" coexist=false"));

  // The key the phone just paired signs a management request over a fresh nonce; the same
  // request sent again is refused, its nonce spent.
  const PhoneRun managed = Client("manage", "21", {"--key", key, "status"});
  EXPECT_EQ(managed.Step("nonce").value("status", 0), 200) << managed.output;
  ASSERT_EQ(managed.Step("manage").value("status", 0), 200) << managed.output << log_.Text();
  EXPECT_EQ(managed.Body("manage").value("you", nlohmann::json::object()).value("key_id", ""), confirmed.value("key_id", "x"));
  EXPECT_EQ(managed.Body("manage").value("you", nlohmann::json::object()).value("role", ""), "manager");
  const PhoneRun replayed =
      Client("manage", "21", {"--key", key, "status", "--nonce=" + managed.Step("manage").value("nonce", "")});
  EXPECT_EQ(replayed.exit_code, 1) << replayed.output;
  EXPECT_EQ(replayed.Step("manage").value("status", 0), 403) << replayed.output;
  EXPECT_EQ(replayed.Body("manage"), nlohmann::json({{"code", "lan_nonce_invalid"}}));

  // A console session is the console's until a phone proves its code. The phone at .22 learns
  // its id, guesses wrong and gets no second go, each failure a burn of .22 alone; the owner's
  // phone at .21 still pairs on it with the console's code.
  const std::string first_code = ConsoleCode("viewer");
  ASSERT_EQ(first_code.size(), 6u);
  std::string id = GuessWrong("22", first_code);
  const PhoneRun again = Phone("22", {"--role", "viewer", "--session=" + id, "--code", first_code});
  EXPECT_EQ(again.Step("finish").value("status", 0), 403) << again.output;
  EXPECT_EQ(again.Body("finish").value("code", ""), "pair_code_exhausted");
  EXPECT_TRUE(PairViewer("21", id, first_code, "Bob's tablet"));

  // The third burn locks .22 out, also from the console's next session, which .21 pairs on.
  const std::string last_code = ConsoleCode("viewer");
  ASSERT_EQ(last_code.size(), 6u);
  id = GuessWrong("22", last_code);
  EXPECT_THAT(log_.Text(), HasSubstr("guardian_lan_pairing_locked until="));
  const PhoneRun locked = Phone("22", {"--role", "viewer", "--start-only"});
  EXPECT_EQ(locked.Step("start").value("status", 0), 429) << locked.output;
  EXPECT_EQ(locked.Body("start").value("code", ""), "pair_locked");
  auto [status, body] = Curl("POST", "/v1/router/pair", "{\"role\":\"viewer\"}");
  EXPECT_EQ(status, 409) << body;
  EXPECT_EQ(body, "{\"code\":\"pair_busy\"}\n");
  EXPECT_TRUE(PairViewer("21", id, last_code, "Carol's tablet"));
  const auto all = nlohmann::json::parse(base::ReadFile(dir_.Join("router-trust.json")).value_or("[]"));
  EXPECT_EQ(all.size(), 3u) << all.dump();
}

// `trelm router pair` as the router's owner types it: the code it prints pairs the phone, as
// manager or with --viewer as a viewer; an ordinary user is told it needs root.
TEST_F(PhonePairingTest, TheCodeTheCommandPrintsPairsThePhone) {
  if (IsSkipped()) return;
  auto pair = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"router", "pair"});
    auto ran = ns_->Run(base::ProcessSpec{.path = TRELM_EXE_PATH, .args = args}.Combined(), 30s);
    return ran ? ran->output : ran.error().message();
  };
  auto printed_code = [](const std::string& output) {
    const std::string prefix = "Pairing code: ";
    if (!output.starts_with(prefix) || output.size() < prefix.size() + 7) return std::string();
    const std::string shown = output.substr(prefix.size(), 7);
    return shown[3] == ' ' ? shown.substr(0, 3) + shown.substr(4) : std::string();
  };

  const std::string manager = pair({});
  EXPECT_THAT(manager, testing::EndsWith(
                           "this one pairing only)\nOn your iPhone, join this router's Wi-Fi, open trelm, tap Pair "
                           "This Router, and enter the code.\nThe iPhone should show router ID " +
                           router_id_ +
                           ".\nPairing makes that iPhone this router's manager and replaces the manager paired "
                           "before it.\n"));
  EXPECT_THAT(manager, HasSubstr("(valid for 2 minutes, "));
  const std::string code = printed_code(manager);
  ASSERT_EQ(code.size(), 6u) << manager;
  const PhoneRun take = Phone("21", {"--role", "manager", "--start-only"});
  const std::string session = take.Body("start").value("session", "");
  ASSERT_FALSE(session.empty()) << take.output << log_.Text();
  const PhoneRun paired = Phone("21", {"--role", "manager", "--session=" + session, "--code", code, "--name", "Ann"});
  ASSERT_EQ(paired.exit_code, 0) << paired.output << log_.Text();
  EXPECT_EQ(paired.Body("confirm").value("role", ""), "manager");

  const std::string viewer = pair({"--viewer"});
  EXPECT_THAT(viewer, testing::Not(HasSubstr("manager")));
  const std::string viewer_code = printed_code(viewer);
  ASSERT_EQ(viewer_code.size(), 6u) << viewer;
  const PhoneRun view_take = Phone("22", {"--role", "viewer", "--start-only"});
  EXPECT_TRUE(PairViewer("22", view_take.Body("start").value("session", ""), viewer_code, "Bob"));

  auto user = ns_->Run(
      base::ProcessSpec{.path = "runuser", .args = {"-u", "daemon", "--", TRELM_EXE_PATH, "router", "pair"}}.Combined(),
      30s);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->exit_code, 1);
  EXPECT_THAT(user->output, HasSubstr("pairing gives an iPhone control of this router, so it needs root: run trelm "
                                      "router pair as root"));
}


// One hostile LAN host: six addresses, each polling for the session's id and guessing its code,
// from before the first console pairing to after the last.
constexpr char kHostileProgram[] = R"(
import json, os, subprocess, sys
phone, router, router_id, log_path, stop = sys.argv[1:6]
addresses = sys.argv[6:]
def run(args):
    ran = subprocess.run([sys.executable, phone, "pair", "--router", router, "--router-id", router_id] + args,
                         capture_output=True, text=True, timeout=20)
    return [json.loads(line) for line in ran.stdout.splitlines() if line.startswith("{")]
def step(steps, name):
    return next((s for s in steps if s.get("step") == name), {})
with open(log_path, "a") as log:
    while not os.path.exists(stop):
        for address in addresses:
            start = step(run(["--source", address, "--role", "viewer", "--start-only"]), "start")
            session = (start.get("body") or {}).get("session", "")
            log.write(json.dumps({"address": address, "start": start.get("status", 0)}) + "\n")
            log.flush()
            if not session:
                continue
            finish = step(run(["--source", address, "--role", "viewer", "--session=" + session,
                               "--code", "000000", "--confirm-anyway"]), "finish")
            log.write(json.dumps({"address": address, "finish": finish.get("status", 0)}) + "\n")
            log.flush()
)";

// The owner's phone, on a host of its own, pairs at its first try on each of three console
// sessions in a row while one hostile host with six addresses keeps guessing: the host's
// addresses share one go and one lock-out, so it gets one guess and ends locked out.
TEST_F(PhonePairingTest, TheOwnersPhonePairsAtItsFirstTryWhileAHostileHostKeepsGuessing) {
  if (IsSkipped()) return;
  const std::string tag = std::to_string(::getpid() % 100000);
  auto hostile = NetNamespace::Create();
  ASSERT_TRUE(hostile) << hostile.error().message();
  auto owner = NetNamespace::Create();
  ASSERT_TRUE(owner) << owner.error().message();
  std::vector<std::string> hostile_addresses;
  for (int host = 61; host <= 66; ++host) hostile_addresses.push_back(subnet_ + std::to_string(host));
  ASSERT_TRUE((*hostile)->AddVeth({.name = "hh" + tag, .address = hostile_addresses[0] + "/24"},
                                  {.name = "hb" + tag}, ns_.get()));
  for (std::size_t i = 1; i < hostile_addresses.size(); ++i) {
    ASSERT_TRUE((*hostile)->Exec({"ip", "addr", "add", hostile_addresses[i] + "/24", "dev", "hh" + tag}));
  }
  const std::string owner_address = subnet_ + "31";
  ASSERT_TRUE((*owner)->AddVeth({.name = "oh" + tag, .address = owner_address + "/24"}, {.name = "ob" + tag},
                                ns_.get()));
  for (const std::string& end : {"hb" + tag, "ob" + tag}) {
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", end, "master", "br-lan"}));
  }

  const std::string log_path = dir_.Join("hostile.log");
  const std::string stop = dir_.Join("hostile.stop");
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("hostile.py"), kHostileProgram));
  std::vector<std::string> args = {dir_.Join("hostile.py"), e2e::kPhoneClient, subnet_ + "1:8091", router_id_,
                                   log_path, stop};
  args.insert(args.end(), hostile_addresses.begin(), hostile_addresses.end());
  auto attack = (*hostile)->Start({.path = kPython, .args = args});
  ASSERT_TRUE(attack) << attack.error().message();
  const auto lines = [&] { return base::Split(base::ReadFile(log_path).value_or(""), "\n").size(); };
  ASSERT_TRUE(e2e::WaitUntil([&] { return lines() > hostile_addresses.size(); }, 30s)) << "the attack never ran";

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string code = ConsoleCode("viewer");
    ASSERT_EQ(code.size(), 6u);
    // The host has had a whole sweep of its addresses at this session before the phone tries.
    const std::size_t before = lines();
    ASSERT_TRUE(e2e::WaitUntil([&] { return lines() > before + hostile_addresses.size(); }, 30s));
    const auto phone = [&](std::vector<std::string> more) {
      std::vector<std::string> all{"pair", "--router", subnet_ + "1:8091", "--router-id", router_id_, "--source",
                                   owner_address, "--role", "viewer"};
      all.insert(all.end(), more.begin(), more.end());
      return e2e::RunPhone(**owner, all);
    };
    const PhoneRun take = phone({"--start-only"});
    const std::string id = take.Body("start").value("session", "");
    ASSERT_EQ(id.size(), 22u) << take.output << log_.Text();
    const PhoneRun paired = phone({"--session=" + id, "--code", code, "--name", "Owner's phone " + std::to_string(round)});
    EXPECT_EQ(paired.exit_code, 0) << paired.output << log_.Text();
    EXPECT_EQ(paired.Body("confirm").value("role", ""), "viewer") << paired.output;
  }

  ASSERT_TRUE(base::WriteFileAtomic(stop, ""));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  EXPECT_TRUE((*attack)->Wait(ctx));
  cancel();
  int guesses = 0, refused = 0, sweeps = 0;
  for (auto line : base::Split(base::ReadFile(log_path).value_or(""), "\n")) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    if (entry.contains("start")) ++sweeps;
    if (entry.value("finish", 0) == 200) ++guesses;
    if (entry.contains("finish") && entry.value("finish", 0) != 200) ++refused;
  }
  std::cout << "the hostile host's six addresses asked " << sweeps << " times, got " << guesses
            << " guess(es) of a code and had " << refused << " finish(es) refused\n";
  RecordProperty("hostile_guesses", std::to_string(guesses));
  RecordProperty("hostile_starts", std::to_string(sweeps));
  EXPECT_LE(guesses, 3) << "three burns lock a host out";
  EXPECT_GE(guesses, 1) << "the attack reached a session";
  for (const auto& address : hostile_addresses) {
    const PhoneRun locked = e2e::RunPhone(**hostile, {"pair", "--router", subnet_ + "1:8091", "--router-id", router_id_,
                                                     "--source", address, "--role", "viewer", "--start-only"});
    EXPECT_EQ(locked.Body("start").value("code", ""), "pair_locked") << address << locked.output;
  }
  const auto trusted = nlohmann::json::parse(base::ReadFile(dir_.Join("router-trust.json")).value_or("[]"));
  EXPECT_EQ(trusted.size(), 3u) << trusted.dump();
}

}  // namespace
}  // namespace trelm
