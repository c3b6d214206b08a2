/*
 * Checks that an admission can have a request handled on the event loop instead of on a worker
 * thread. The server gets a single worker, which a request for /slow occupies until the test
 * releases it, and /quick must be answered meanwhile. The admission records the thread it runs on
 * and the handler compares that with its own, so the reply's body tells where the handler ran.
 */
#include "base/http_server.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_client.h"

namespace trelm::base::http {
namespace {

using namespace std::chrono_literals;

// With its one worker thread held by a slow request, the server still answers a request its
// admission runs on the event loop, there and at once.
TEST(HttpServerOnLoop, AShortRequestIsAnsweredOnTheLoopWhileEveryWorkerIsBusy) {
  TempDir dir;
  const std::string path = dir.Join("api.sock");
  auto server = Server::ListenUnix(path, {.max_handler_threads = 1});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slow_started;
  std::thread::id admitted_on;
  (*server)->Serve(
      Context::Background(),
      [&, released](const Context&, const Request& request) {
        if (request.path == "/slow") {
          slow_started.set_value();
          released.wait();
        }
        const bool on_admitting_thread = std::this_thread::get_id() == admitted_on;
        return TextResponse(200, on_admitting_thread ? "loop" : "worker");
      },
      [&](const Request& head) {
        admitted_on = std::this_thread::get_id();
        return Admission{.on_loop = head.path == "/quick"};
      });
  const auto get = [&](std::string route, Duration timeout) {
    Request request;
    request.path = std::move(route);
    return Client::Unix(path, {.timeout = timeout}).Do(Context::Background(), request);
  };
  auto slow = std::async(std::launch::async, [&] { return get("/slow", 30s); });
  // The one worker is surely taken from here on; sent earlier, /quick might find it free and prove
  // nothing.
  ASSERT_EQ(slow_started.get_future().wait_for(10s), std::future_status::ready);

  // The release comes after this call, so a /quick queued for the worker would run into its 5 s
  // time-out.
  const auto quick = get("/quick", 5s);
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  EXPECT_EQ(quick->body, "loop");

  release.set_value();
  const auto slow_reply = slow.get();
  ASSERT_TRUE(slow_reply.has_value()) << slow_reply.error().message();
  EXPECT_EQ(slow_reply->body, "worker");
}

}  // namespace
}  // namespace trelm::base::http
