// The control server's test fixture: a server over a manual clock, a journaling mutator
// and calls that go through the request handler as a peer of the given user would.
#pragma once

#include "supervisor/control/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/url.h"
#include "confirm/engine.h"
#include "supervisor/attribution/app_traffic.h"

namespace trelm::supervisor::detail::controltest {

using namespace std::chrono_literals;

// Root is uid 0, so these two are the configured owner and a user with no rights of their own.
constexpr std::uint32_t kOwner = 501;
constexpr std::uint32_t kOther = 777;
constexpr int kPID = 4242;

// A change whose apply and undo go into the journal; links in `refused` cannot be made and
// links in `broken` fail to apply.
class FakeMutator final : public controlMutator {
 public:
  std::vector<std::string> journal;
  std::vector<std::string> refused;
  std::vector<std::string> broken;
  base::Status reconnect = base::Ok();
  // Returned by Stopping(); a test sets it to make the mutator report a stop.
  bool stopping = false;

  base::Result<mutation> SetTransport(const std::string& link) override {
    return Make("transport " + link, link);
  }
  base::Result<mutation> SetServer(const std::string& link, const std::string& udp) override {
    return Make("server " + link + "/" + udp, link);
  }
  base::Result<mutation> Rehijack() override { return Make("rehijack", "rehijack"); }
  base::Status Reconnect() override {
    journal.push_back("reconnect");
    return reconnect;
  }
  bool Stopping() const override { return stopping; }

 private:
  // Refusal is settled here and gives no mutation. A broken link gives one whose apply writes its
  // journal entry and then fails. `fails` is captured by value, so later edits to `broken` do not
  // reach changes already made.
  base::Result<mutation> Make(const std::string& name, const std::string& link) {
    if (std::ranges::count(refused, link) > 0) {
      return base::Fail(base::Error("cannot use " + link));
    }
    const bool fails = std::ranges::count(broken, link) > 0;
    return mutation{
        .apply =
            [this, name, fails]() -> base::Status {
              journal.push_back("apply " + name);
              if (fails) return base::Fail(base::Error(name + " never became healthy"));
              return base::Ok();
            },
        .undo =
            [this, name] {
              journal.push_back("undo " + name);
              return base::Ok();
            },
    };
  }
};

// A mutator whose re-capture the stop's restore has already closed.
class StoppedMutator final : public controlMutator {
 public:
  // Neither apply nor undo is set in this mutation; of the three changes here, only the re-capture
  // can be run.
  base::Result<mutation> SetTransport(const std::string&) override { return mutation{}; }
  base::Result<mutation> SetServer(const std::string&, const std::string&) override {
    return mutation{};
  }
  // Making the change succeeds and applying it fails with ErrRoutesStopping, so the error arises
  // while the change is being applied, not as a refusal beforehand.
  base::Result<mutation> Rehijack() override {
    return mutation{.apply = [] { return base::Status(base::Fail(ErrRoutesStopping)); },
                    .undo = [] { return base::Status(base::Ok()); }};
  }
  base::Status Reconnect() override { return base::Ok(); }
  // Stays false, so the error from apply is the only sign of the stop.
  bool Stopping() const override { return false; }
};

struct Reply {
  int status = 0;
  nlohmann::json body;
};

class ControlServerTest : public ::testing::Test {
 protected:
  ControlServerTest() {
    options.Engine = engine;
    options.Mutator = mutator;
    options.OwnerUID = kOwner;
    options.Shutdown = [this] { ++shutdowns; };
    options.Reload = [this] { return reload; };
  }

  controlServer& Server() {
    // Returns a copy of `report` at each call, so a test can fill it in after the server is built.
    // Options, by contrast, are handed over once, at the first call.
    if (!server) server.emplace(options, [this] { return report; }, kPID);
    return *server;
  }

  // The uid defaults to root, and nullopt sends no peer credentials. "/v0/apps?window=long" is
  // split into the path "/v0/apps" and the query "window=long".
  base::http::Response Raw(std::string method, std::string target, std::string body = {},
                           std::optional<std::uint32_t> uid = 0) {
    base::http::Request request;
    request.method = std::move(method);
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.raw_query = target.substr(question + 1);
    request.body = std::move(body);
    if (uid) request.peer = base::PeerCredentials{.uid = *uid, .gid = 0, .pid = 1};
    return Server().Handle(base::Context::Background(), request);
  }

  // Also expects a JSON content type. A body that does not parse becomes a discarded value, not an
  // exception.
  Reply Call(std::string method, std::string target, std::string body = {},
             std::optional<std::uint32_t> uid = 0) {
    base::http::Response response = Raw(std::move(method), std::move(target), std::move(body), uid);
    EXPECT_EQ(response.headers.Get("Content-Type"), "application/json");
    Reply reply{.status = response.status};
    reply.body = nlohmann::json::parse(response.body, nullptr, false);
    return reply;
  }

  // Comes before the engine, which takes its address, so it is built first and destroyed last.
  base::ManualClock clock;
  std::shared_ptr<confirm::Engine> engine =
      std::make_shared<confirm::Engine>(confirm::Engine::Options{.window = 240s, .clock = &clock});
  std::shared_ptr<FakeMutator> mutator = std::make_shared<FakeMutator>();
  controlServeOptions options;
  stats::Report report;
  // Empty until Server() is called; resetting it makes the next call build a new one from the
  // current options.
  std::optional<controlServer> server;
  int shutdowns = 0;
  base::Status reload = base::Ok();
};

// Optional keys are left out when empty, which matters because whole bodies are compared: a reply
// with an unexpected `reverted_by` does not match.
inline nlohmann::json Failure(std::string_view error, std::string_view state = {},
                              std::string_view reverted_by = {}) {
  nlohmann::json body = {{"status", "error"}, {"error", error}};
  if (!state.empty()) body["state"] = state;
  if (!reverted_by.empty()) body["reverted_by"] = reverted_by;
  return body;
}


}  // namespace trelm::supervisor::detail::controltest
