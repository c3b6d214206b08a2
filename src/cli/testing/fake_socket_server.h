// For tests: a real HTTP server on a real unix socket that answers each route with recorded
// replies, in turn (the last one repeats), and remembers every request it got. It stands in
// for a Guardian or a Core whose daemon is not part of the test.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/http_server.h"

namespace trelm::cli::fakes {

class FakeSocketServer {
 public:
  explicit FakeSocketServer(std::string socket_path) : path_(std::move(socket_path)) {
    auto server = base::http::Server::ListenUnix(path_);
    if (!server) return;
    server_ = std::move(*server);
    server_->Serve(base::Context::Background(),
                   [this](const base::Context&, const base::http::Request& request) {
                     return Answer(request);
                   });
  }

  bool Listening() const { return server_ != nullptr; }
  const std::string& Path() const { return path_; }

  // "GET /v1/status": replies in turn, the last repeating.
  void On(const std::string& route, std::vector<base::http::Response> replies) {
    std::lock_guard lock(mu_);
    routes_[route] = std::deque<base::http::Response>(replies.begin(), replies.end());
  }
  void OnJSON(const std::string& route, int status, std::vector<std::string> bodies) {
    std::vector<base::http::Response> replies;
    for (const auto& body : bodies) replies.push_back(base::http::JsonResponse(status, body));
    On(route, std::move(replies));
  }

  // "METHOD path?query" of every request, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The body of every request, in the same order.
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  // The bodies of the requests to one route ("POST /v1/servers"), in order: what a command
  // sent, without the status reads that come before its requests.
  std::vector<std::string> Bodies(const std::string& route) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      if (requests_[i] == route || requests_[i].starts_with(route + "?")) out.push_back(bodies_[i]);
    }
    return out;
  }

  void Stop() { server_.reset(); }

 private:
  base::http::Response Answer(const base::http::Request& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request.method + " " + request.path +
                        (request.raw_query.empty() ? "" : "?" + request.raw_query));
    bodies_.push_back(request.body);
    auto found = routes_.find(request.method + " " + request.path);
    if (found == routes_.end() || found->second.empty()) return base::http::NotFoundResponse();
    base::http::Response reply = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    return reply;
  }

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<base::http::Response>> routes_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::unique_ptr<base::http::Server> server_;
};

}  // namespace trelm::cli::fakes
