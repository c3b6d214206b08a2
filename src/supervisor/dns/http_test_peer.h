// Test-only: a plain HTTP server on loopback that answers fixed replies by path and keeps
// the requests it saw, for the DoH and list-download tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http_server.h"
#include "hostnet/bound_dialer.h"

namespace trelm::supervisor::testing {

// Replies can be set or changed while the server runs, because the handler looks them up for each
// request. The handler captures this object, which therefore has to stay at one address; the mutex
// member already rules out copying and moving.
class FixedReplies {
 public:
  FixedReplies() {
    // Port 0 lets the system choose a free port, which URL() then reports.
    auto server = base::http::Server::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
    server_->Serve(base::Context::Background(), [this](const base::Context&,
                                                       const base::http::Request& request) {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so requests answered with "not found" are kept too.
      requests_.push_back(request);
      auto found = replies_.find(request.path);
      if (found == replies_.end()) return base::http::NotFoundResponse();
      return found->second;
    });
  }

  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_[path] = base::http::Response{.status = status, .body = std::move(body)};
  }
  std::string URL(const std::string& path) const { return "http://" + server_->Address() + path; }
  // Returns a copy, as the handler may append while the caller reads.
  std::vector<base::http::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;  // guards replies_ and requests_
  std::map<std::string, base::http::Response> replies_;
  std::vector<base::http::Request> requests_;
  // Declared last and so destroyed first, while the mutex and maps its handler uses still exist.
  std::unique_ptr<base::http::Server> server_;
};

inline std::shared_ptr<const hostnet::ContextDialer> UnboundDialer() {
  return std::make_shared<hostnet::BoundInterfaceDialer>(0);
}

}  // namespace trelm::supervisor::testing
