// Test support: a routing table played by a map, answering route commands as macOS does
// ("File exists" on a second add, "not in table" on a missing delete).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "hostnet/route_change.h"
#include "supervisor/capture/route_plan.h"

namespace trelm::supervisor::detail {

// A route table played by a map: add fails with "File exists" when present, delete with
// "not in table" when absent; every call is recorded. Calls may come from several threads.
class FakeRoutes {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> table;  // destination -> gateway
  std::map<std::string, std::string> fail;   // joined add args -> failure text

  routeRunner Runner() {
    return [this](const std::vector<std::string>& args) { return Run(args); };
  }

 private:
  static std::string Destination(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-net" || args[i] == "-ifscope") return args[i + 1];
    }
    return {};
  }

  std::mutex mu_;

  base::Status Run(const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    const std::string joined = base::JoinStrings(args, " ");
    calls.push_back(joined);
    if (auto it = fail.find(joined); it != fail.end()) {
      return base::Fail(base::Error("route " + joined + ": exit status 1: " + it->second));
    }
    const std::string dest = Destination(args);
    const std::string& verb = args[1];
    if (verb == "add") {
      if (table.contains(dest)) {
        return base::Fail(base::Errorf("route {}: exit status 1: {}", joined,
                                       base::Error(hostnet::ErrDarwinRouteExists)));
      }
      table[dest] = args.back();
    } else if (verb == "change") {
      if (!table.contains(dest)) return base::Fail(base::Error("not in table"));
      table[dest] = args.back();
    } else if (verb == "delete") {
      if (table.erase(dest) == 0) {
        return base::Fail(base::Errorf("route {}: {}", joined,
                                       base::Error(hostnet::ErrDarwinRouteNotInTable)));
      }
    }
    return base::Ok();
  }
};

// Holds each route command naming `held` until `want` of them are in flight at once (the
// first that waits in vain opens the gate for good), so a test sees whether commands run
// together; records the most seen.
class InFlightGate {
 public:
  InFlightGate(std::size_t want, std::string held) : want_(want), held_(std::move(held)) {}

  routeRunner Wrap(routeRunner run) {
    return [this, run = std::move(run)](const std::vector<std::string>& args) {
      if (base::JoinStrings(args, " ").find(held_) == std::string::npos) return run(args);
      {
        std::unique_lock lock(mu_);
        most_ = std::max(most_, ++in_flight_);
        if (in_flight_ >= want_) reached_ = true;
        cv_.notify_all();
        // Commands run one at a time never get there: after one wait the gate stays open.
        if (!gave_up_ &&
            !cv_.wait_for(lock, std::chrono::seconds(5),
                          [this] { return reached_ || gave_up_; })) {
          gave_up_ = true;
          cv_.notify_all();
        }
      }
      auto ran = run(args);
      std::lock_guard lock(mu_);
      --in_flight_;
      return ran;
    };
  }
  bool reached() {
    std::lock_guard lock(mu_);
    return reached_;
  }
  std::size_t most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  const std::size_t want_;
  const std::string held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t in_flight_ = 0;
  std::size_t most_ = 0;
  bool reached_ = false;
  bool gave_up_ = false;
};

}  // namespace trelm::supervisor::detail
