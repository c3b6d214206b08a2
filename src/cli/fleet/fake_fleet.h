// For tests: a fleet client that answers each action with scripted replies in turn (the last
// repeating) and remembers every request, and ssh sessions whose answers a test scripts per
// target, so the fleet flows run without a Guardian or a server.
#pragma once

#include <ctime>
#include <cstdlib>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/fleet/fleet_calls.h"
#include "guardianapi/client.h"

namespace trelm::cli::fakes {

inline base::Error FleetRefusal(std::string code, std::string detail = "", int status = 409) {
  base::Error err("Guardian /v1/fleet returned " + std::to_string(status) + ": " + code);
  return err.WithDetail(guardianapi::HTTPError{
      .Message = err.message(), .Status = status, .Code = std::move(code), .Detail = std::move(detail)});
}

class FakeFleetClient final : public fleetClient {
 public:
  void On(const std::string& action, std::vector<base::Result<guardianapi::FleetResponse>> replies) {
    replies_[action] = std::deque(replies.begin(), replies.end());
  }
  base::Result<guardianapi::FleetResponse> Fleet(const base::Context&,
                                                 const guardianapi::FleetRequest& request) override {
    requests.push_back(request);
    auto found = replies_.find(request.Action);
    if (found == replies_.end() || found->second.empty()) return guardianapi::FleetResponse{};
    auto reply = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    return reply;
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> actions;
    for (const auto& request : requests) actions.push_back(request.Action);
    return actions;
  }
  std::vector<guardianapi::FleetRequest> requests;

 private:
  std::map<std::string, std::deque<base::Result<guardianapi::FleetResponse>>> replies_;
};

// What a remote answered to one script: stdout and whether the run failed.
struct RemoteAnswer {
  std::string output;
  bool failed = false;
};

// One scripted server: the answer for the probe and for each credential command.
struct FakeRemoteServer {
  RemoteAnswer probe{"0\ntrelm-fleet-sudo=ok\nmissing or invalid uuid\n"};
  // By the script's start ("sudo -n /usr/local/bin/..." or "/usr/local/bin/..."), a function
  // of the input line.
  std::function<RemoteAnswer(const std::string& script, const std::string& input)> command =
      [](const std::string& script, const std::string& input) {
        const bool add = script.find(" add ") != std::string::npos;
        if (!input.empty() && input.front() == '[') {
          return RemoteAnswer{add ? "members added 1\n" : "members removed 1\n"};
        }
        return RemoteAnswer{add ? "member added\n" : "member removed\n"};
      };
  struct Run {
    std::string script;
    std::string input;
  };
  std::vector<Run> runs;
};

class FakeRemoteSession final : public deploy::Session {
 public:
  explicit FakeRemoteSession(FakeRemoteServer& server) : server_(server) {}
  deploy::RemoteOutput Run(const std::string& script, const std::optional<std::string>& input,
                           bool) override {
    server_.runs.push_back({script, input.value_or("")});
    const RemoteAnswer answer = input ? server_.command(script, *input) : server_.probe;
    if (answer.failed) return {answer.output, base::Fail(base::Error("exit status 255"))};
    return {answer.output, base::Ok()};
  }

 private:
  FakeRemoteServer& server_;
};

// Targets to scripted servers; a dialled target that is not there fails like ssh that
// cannot connect.
class FakeRemotes {
 public:
  FakeRemoteServer& operator[](const std::string& target) { return servers_[target]; }
  fleetDial Dial() {
    return [this](const std::string& target) -> std::unique_ptr<deploy::Session> {
      dialled.push_back(target);
      return std::make_unique<FakeRemoteSession>(servers_[target]);
    };
  }
  std::vector<std::string> dialled;

 private:
  std::map<std::string, FakeRemoteServer> servers_;
};

// Local time in one zone for the test's lifetime, the earlier setting restored after.
class FixedZone {
 public:
  explicit FixedZone(const char* zone) {
    if (const char* earlier = std::getenv("TZ")) saved_ = earlier;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  FixedZone(const FixedZone&) = delete;
  FixedZone& operator=(const FixedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace trelm::cli::fakes
