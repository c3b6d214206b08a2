// The servers route's test fixture: a configuration in a temporary folder, a fake Core,
// switch and probe, shared by the route's test files (one per behaviour).
#pragma once

#include "guardian/servers/servers_route.h"

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/time_text.h"
#include "config/digest.h"
#include "coreapi/server_switch.h"
#include "setup/servers.h"
#include "trelmlink/code.h"

// Not in an anonymous namespace: every test file of the suite must see the one fixture class.
namespace trelm::guardian {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The uid the route is given as its owner and the default peer of Post and Get, so a test that
// passes no uid is admitted. Tests of the peer check pass another uid explicitly.
inline constexpr std::uint32_t kOwner = 501;
inline constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr char kOtherUser[] = "0f6e2f7a-1111-4222-8333-944455556666";

// Links built here differ just in user and host. The pbk and sid values stay fixed, and they are
// what lets the route recognise one deployment behind two addresses or two credentials; varying
// them here would turn the move tests into plain adds.
inline std::string Reality(std::string_view user, std::string_view host) {
  return "vless://" + std::string(user) + "@" + std::string(host) +
         ":443?security=reality&pbk=PubKey1&sid=6ba8&sni=www.example.com";
}

inline const std::string kTokyo = "trojan://pw@tokyo.example:443";
inline const std::string kOsaka = "trojan://pw@osaka.example:443";

// The two entries differ on purpose: tokyo has a UDP link and is current, while Osaka has neither
// and is spelled with a capital, so lookups by "osaka" exercise case folding. Tests also compare
// this text byte for byte after a refusal.
inline std::string TwoServers() {
  return "# mine\nservers:\n    - name: tokyo\n      link: " + kTokyo +
         "\n      udp: hysteria2://pw@tokyo.example:8443/\n    - name: Osaka\n      link: " + kOsaka +
         "\ncurrent: tokyo\n";
}

struct FakeWatch : ServerMoveWatch {
  // Runs inside the request, after the rename is recorded, which lets a test change the file
  // between the stored edit and the reply.
  std::function<void()> on_rename;
  bool RememberServerAddressMove(const std::string& name, const std::string& link,
                                 const std::optional<CurrentPair>& previous) override {
    remembered.push_back(name + " " + link + (previous ? " previous=" + previous->name : ""));
    // True just when a previous pair was passed; the route's answer then carries move_recovery.
    return previous.has_value();
  }
  void RenamePendingMove(const std::string& old_name, const std::string& new_name) override {
    renames.push_back(old_name + "->" + new_name);
    if (on_rename) on_rename();
  }
  void NoteServerAddressSwitch(const std::string& name, const std::string& host, bool applied,
                               const std::string& outcome) override {
    switches.push_back(name + " " + host + " " + (applied ? "applied" : outcome));
  }
  std::vector<std::string> remembered, renames, switches;
};

class ServersRouteTest : public ::testing::Test {
 protected:
  ServersRouteTest() {
    files_.config_path = dir_.Join("config.yaml");
    files_.throughput_history = dir_.Join("throughput-history.json");
    files_.local_settings = dir_.Join("settings.json");
  }

  void Put(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(files_.config_path, text).has_value()); }
  // The fallback text equals no configuration used by the tests, so a failed read shows up as a
  // mismatch.
  std::string Contents() const { return base::ReadFile(files_.config_path).value_or("<unreadable>"); }
  std::string Current() const { return setup::ListServers(files_.config_path)->current; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    auto list = setup::ListServers(files_.config_path);
    for (const auto& s : list->servers) names.push_back(s.name);
    return names;
  }

  // The route is built at the first request and then reused, so a test must set probe_ and watch_
  // before its first Post or Get. live_, switch_result_ and the recorders are reached through this
  // at each call and may change between requests.
  ServersRoute& Route() {
    if (!route_) {
      ServersRouteOptions options{.owner_uid = kOwner,
                                  .files = files_,
                                  .status = [this] { return live_; },
                                  .switch_to =
                                      [this](const std::string& name, const std::string& link, const std::string& udp) {
                                        switched_.push_back(name + " " + link + " " + udp);
                                        return switch_result_;
                                      },
                                  .probe = probe_,
                                  .switch_flag = &flag_,
                                  .edit_lock = lock_,
                                  .move_watch = watch_,
                                  .fleet_issue_soon = [this] { ++issue_soon_; },
                                  .clock = &clock_};
      route_.emplace(std::move(options));
    }
    return *route_;
  }

  base::http::Response Post(const json& body, std::uint32_t uid = kOwner) {
    base::http::Request r{.method = "POST", .path = "/v1/servers", .body = body.dump()};
    r.peer = base::PeerCredentials{.uid = uid};
    return Route().Serve(r);
  }
  base::http::Response Get(std::uint32_t uid = kOwner) {
    base::http::Request r{.method = "GET", .path = "/v1/servers"};
    r.peer = base::PeerCredentials{.uid = uid};
    return Route().Serve(r);
  }

  base::TempDir dir_;
  ServerListFiles files_;
  base::ManualClock clock_{base::ParseRFC3339("2026-12-15T12:00:00Z")->time};
  std::optional<CoreLiveStatus> live_;
  base::Status switch_result_ = base::Ok();
  std::vector<std::string> switched_;
  ServerProbe probe_;
  SwitchInFlight flag_;
  ConfigEditLock lock_;
  std::shared_ptr<FakeWatch> watch_;
  int issue_soon_ = 0;
  // Declared last so that it is destroyed first: its options hold pointers to flag_ and clock_ and
  // lambdas that use this fixture.
  std::optional<ServersRoute> route_;
};

// A body that is not JSON makes the parse throw, which fails the calling test.
inline json Body(const base::http::Response& r) { return json::parse(r.body); }


}  // namespace trelm::guardian
