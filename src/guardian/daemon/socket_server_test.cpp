/*
 * Tests the proof that a socket is stale, and then the Daemon's start, serving and shutdown, on
 * real unix sockets in a temporary folder. BlockingHandler stands in for the local API: a request
 * other than "/peer" is held until Release, which lets a test begin a shutdown while a change is
 * running. DaemonSocketTest starts the daemon with this handler, sends requests to it and keeps
 * the socket's path. The inode number is the usual witness of whether a socket was removed, left
 * alone or replaced.
 */
#include "guardian/daemon/socket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/process.h"
#include "base/system_error.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace http = base::http;

constexpr uid_t kNobody = 65534;

// A unix socket bound at path; listening or not.
int BindSocket(const std::string& path, bool listening, int backlog = 8) {
  // Bound but not listening, the socket refuses connections just as one left by a dead process
  // does. The caller closes the descriptor, which leaves the file in place.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  return fd;
}

// Gives 0 when there is no file, so the tests compare with 0 to see that a socket is gone.
ino_t InodeOf(const std::string& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return 0;
  return facts.st_ino;
}

bool IsRoot() { return ::geteuid() == 0; }

TEST(StaleSocketTest, AnOldSocketIsRemovedOnlyWhenProvenStale) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own sockets as other users";
  struct Case {
    std::string name;
    std::function<int(const std::string&)> place;  // returns an fd to close, or -1
    std::string want_error;                        // empty: removed (or nothing there)
    bool left_alone;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const std::string&) { return -1; }, "", false},
      {"a plain file",
       [](const std::string& p) {
         EXPECT_TRUE(base::WriteFileAtomic(p, "x"));
         return -1;
       },
       "refusing to replace non-socket PATH", true},
      {"another user's socket",
       [](const std::string& p) {
         const int fd = BindSocket(p, false);
         // The socket was made by root, so its owner is changed afterwards. It refuses connections
         // and would pass as stale, which shows that the owner alone stops the removal.
         EXPECT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
         return fd;
       },
       "refusing to replace socket owned by UID 65534", true},
      {"a Guardian still answering", [](const std::string& p) { return BindSocket(p, true); },
       "Guardian socket PATH is active", true},
      {"a crashed Guardian's socket refusing connections",
       [](const std::string& p) { return BindSocket(p, false); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string path = dir.Join("guardian.sock");
    // Stays open until the case is over. A listening socket answers from its queue without any
    // accept, so holding the descriptor is enough to act as a live Guardian.
    const int fd = c.place(path);
    const ino_t before = InodeOf(path);
    const auto began = std::chrono::steady_clock::now();
    auto removed = RemoveStaleSocket(path, 0);
    // The dial may take 100 ms; the other 50 ms are slack for the rest of the check.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 150ms);
    if (c.want_error.empty()) {
      EXPECT_TRUE(removed) << removed.error().message();
      EXPECT_EQ(InodeOf(path), 0u);
    } else {
      ASSERT_FALSE(removed);
      std::string want = c.want_error;
      // Each case has its own temporary folder, so the real path can be put into the expected text
      // only here.
      if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
      EXPECT_EQ(removed.error().message(), want);
      EXPECT_EQ(InodeOf(path), before) << "left alone";
    }
    if (fd >= 0) ::close(fd);
  }
}

TEST(StaleSocketTest, AnUnprovenOrReplacedSocketIsLeftAlone) {
  base::TempDir dir;
  const std::string path = dir.Join("guardian.sock");
  const int fd = BindSocket(path, false);
  const uid_t me = ::geteuid();

  // A connection that neither succeeds nor is refused proves nothing.
  auto unproven = RemoveStaleSocketWithDial(path, me, [](const std::string&) -> base::Status {
    // The dial is given by the test, so its outcome does not depend on timing. EAGAIN means that
    // nobody answered and nobody refused.
    return base::Fail(base::ErrnoError(EAGAIN));
  });
  ASSERT_FALSE(unproven);
  EXPECT_THAT(unproven.error().message(),
              HasSubstr("cannot prove Guardian socket " + path + " is stale: "));
  // The message wraps the cause, and the errno must still be found through the wrapping.
  EXPECT_TRUE(base::IsErrno(unproven.error(), EAGAIN));

  // Another Guardian replaced the socket between the two looks.
  ino_t replaced = 0;
  int other = -1;
  auto changed = RemoveStaleSocketWithDial(path, me, [&](const std::string& p) -> base::Status {
    ::unlink(p.c_str());
    // The first socket is still bound through fd while the new one is made, so the two files
    // cannot have the same inode number.
    other = BindSocket(p, true);
    replaced = InodeOf(p);
    // By itself this answer proves the socket stale, so only the second look at the file can stop
    // the removal.
    return base::Fail(base::ErrnoError(ECONNREFUSED));
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Guardian socket " + path + " changed during stale check");
  EXPECT_EQ(InodeOf(path), replaced);
  ::close(fd);
  ::close(other);
}

// A listener whose queue is full neither accepts nor refuses: the 100 ms dial ends in a time-out.
TEST(StaleSocketTest, ABusyListenerIsNotTakenForStale) {
  base::TempDir dir;
  const std::string path = dir.Join("guardian.sock");
  const int fd = BindSocket(path, true, 0);
  std::vector<int> fillers;
  // The fillers do not block, so once the queue is full a connect returns at once with an error,
  // which is ignored. With a backlog of 0 four attempts are more than the queue takes.
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    (void)::connect(c, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    fillers.push_back(c);
  }
  const auto began = std::chrono::steady_clock::now();
  auto removed = RemoveStaleSocket(path, ::geteuid());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 150ms);
  ASSERT_FALSE(removed);
  // The cause is left out of the check: any error but ECONNREFUSED leads to this message.
  EXPECT_THAT(removed.error().message(), HasSubstr("cannot prove Guardian socket " + path + " is stale"));
  EXPECT_NE(InodeOf(path), 0u);
  for (int c : fillers) ::close(c);
  ::close(fd);
}

// A handler whose mutations ("POST /v1/up") block until released, with the drains the shutdown
// calls.
class BlockingHandler {
 public:
  // The lambdas hold a plain pointer to this object, so it must outlive the daemon that uses them.
  // The fixture's member does, since the daemons are locals of the test bodies.
  DaemonHandler Handler() {
    return DaemonHandler{
        .serve = [this](const base::Context&, const http::Request& r) { return Serve(r); },
        .admit = {},
        .begin_shutdown = [this] {
          // Serve reads the flag under the same lock, so a request is either already counted in
          // running_ or refused; it cannot slip in between.
          std::lock_guard lock(mu_);
          shutting_down_ = true;
        },
        .wait_for_mutations = [this](const base::Context& ctx) { return WaitIdle(ctx); },
        .begin_recovery_shutdown = [this] { recovery_shutdown_ = true; },
        .wait_for_recoveries = [](const base::Context&) { return base::Ok(); },
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays set, so later requests pass without waiting.
    released_ = true;
    cv_.notify_all();
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return running_ > 0;
  }
  std::atomic<bool> recovery_shutdown_{false};

 private:
  http::Response Serve(const http::Request& r) {
    // Answered before the lock and the shutdown check, so "/peer" works while a change is held and
    // tells whether the daemon still serves.
    if (r.path == "/peer") {
      return http::TextResponse(200, r.peer ? std::to_string(r.peer->uid) : "unknown");
    }
    std::unique_lock lock(mu_);
    if (shutting_down_) return http::JsonResponse(503, R"({"error":"guardian is shutting down"})");
    ++running_;
    // The wait gives up mu_, so Running, Release and the drain can get in while the request is
    // held.
    cv_.wait(lock, [&] { return released_; });
    --running_;
    // The drain waits on the same condition variable and has to look at running_ again.
    cv_.notify_all();
    return http::JsonResponse(200, "{}");
  }
  base::Status WaitIdle(const base::Context& ctx) {
    // Without this the wait below would sleep on past the deadline, as nothing else signals cv_
    // then. The callback takes mu_ so that its signal cannot fall between the waiter's test and
    // its sleep, and it is registered before mu_ is locked here because it may run at once when
    // ctx is already done.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0 || ctx.Done(); });
    // Looked at before the context, so a drain that finished just as the deadline passed counts as
    // a success.
    if (running_ == 0) return base::Ok();
    return base::Fail(*ctx.Err());
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool released_ = false;
  int running_ = 0;
};

class DaemonSocketTest : public testing::Test {
 protected:
  // Fills in what the tests share: the path, the blocking handler unless the test brings its own,
  // and the current user as owner, so that the tests also run without root.
  std::shared_ptr<Daemon> Start(SocketServerOptions options = {}) {
    options.SocketPath = path;
    if (!options.Handler.serve) options.Handler = handler.Handler();
    options.OwnerUID = ::geteuid();
    auto started = Daemon::Start(base::Context::Background(), std::move(options));
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : nullptr;
  }
  base::Result<http::Response> Request(std::string method, std::string target) {
    http::Request request{.method = std::move(method), .path = std::move(target)};
    // A daemon that does not answer makes the request fail after 5 s and does not hang the test.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto reply = http::Client::Unix(path).Do(ctx, request);
    cancel();
    return reply;
  }

  base::TempDir dir;
  // The folder "run" does not exist yet, so each successful start also shows that the daemon
  // creates it.
  std::string path = dir.Join("run/guardian.sock");
  BlockingHandler handler;
};

TEST_F(DaemonSocketTest, TheSocketIsOpenToEveryUserAndEachConnectionCarriesItsPeer) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to connect as another user";
  // Other users need to pass through the temporary folder; without this they would fail there,
  // whatever the mode of the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto daemon = Start();
  ASSERT_TRUE(daemon);
  struct stat facts {};
  ASSERT_EQ(::lstat(path.c_str(), &facts), 0);
  EXPECT_TRUE(S_ISSOCK(facts.st_mode));
  // The mask keeps the permission and special bits and drops the file type.
  EXPECT_EQ(facts.st_mode & 07777, 0666u);
  EXPECT_EQ(facts.st_uid, 0u);
  ASSERT_EQ(::stat(dir.Join("run").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0755u);

  // Each round runs curl as another user, and the handler answers with the uid the server saw for
  // that connection, so "nobody" must read 65534.
  for (const auto& [user, want] : std::vector<std::pair<std::string, std::string>>{
           {"root", "0"}, {"nobody", "65534"}, {"daemon", "1"}}) {
    auto ran = base::RunProcess(base::Context::Background(),
                                base::ProcessSpec{.path = "runuser",
                                                  .args = {"-u", user, "--", "curl", "-sS", "--unix-socket",
                                                           path, "http://local/peer"}}
                                    .Combined());
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->output, want) << user;
  }
  EXPECT_TRUE(daemon->Close());
}

TEST_F(DaemonSocketTest, AStartBesideARunningGuardianFailsAndLeavesItsSocket) {
  auto first = Start();
  ASSERT_TRUE(first);
  const ino_t inode = InodeOf(path);
  // Path and owner are the same as for the first daemon, so only the answered dial can make this
  // start fail.
  auto second = Daemon::Start(base::Context::Background(),
                              {.SocketPath = path, .Handler = handler.Handler(), .OwnerUID = ::geteuid()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Guardian socket " + path + " is active");
  EXPECT_EQ(InodeOf(path), inode);
  auto reply = Request("GET", "/peer");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
}

TEST_F(DaemonSocketTest, TheOptionsAreCheckedBeforeAnythingIsOpened) {
  auto relative = Daemon::Start(base::Context::Background(),
                                {.SocketPath = "run/guardian.sock", .Handler = handler.Handler()});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "Guardian socket path must be absolute");
  auto no_handler = Daemon::Start(base::Context::Background(), {.SocketPath = path});
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().message(), "Guardian HTTP handler required");
  // A plain file stands where the socket's folder should be, so the folder cannot be made.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("file"), "x"));
  auto bad_folder = Daemon::Start(base::Context::Background(),
                                  {.SocketPath = dir.Join("file/guardian.sock"), .Handler = handler.Handler(),
                                   .OwnerUID = ::geteuid()});
  ASSERT_FALSE(bad_folder);
  EXPECT_THAT(bad_folder.error().message(), testing::StartsWith("create Guardian socket directory: "));
}

TEST_F(DaemonSocketTest, TheShutdownRefusesNewChangesDrainsRunningOnesAndRemovesItsSocket) {
  auto daemon = Start();
  ASSERT_TRUE(daemon);
  // The handler holds this request until Release, so it has to be sent from another thread.
  auto running = std::async(std::launch::async, [&] { return Request("POST", "/v1/up"); });
  for (int i = 0; i < 200 && !handler.Running(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(handler.Running());

  auto stopping = std::async(std::launch::async, [&] { return daemon->Close(); });
  // begin_recovery_shutdown is the first thing a shutdown calls, so once the flag is set the close
  // is under way.
  for (int i = 0; i < 200 && !handler.recovery_shutdown_; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(handler.recovery_shutdown_);
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "the running change is awaited";
  handler.Release();
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
  auto finished = running.get();
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->status, 200) << "the running change finished and answered";
  EXPECT_EQ(InodeOf(path), 0u);
  // Returns at once: the shutdown is complete, and no step runs a second time.
  EXPECT_TRUE(daemon->Shutdown(base::Context::Background())) << "the stored result";
}

TEST_F(DaemonSocketTest, AShutdownPastItsDeadlineClosesEverythingAndReportsTheWait) {
  auto daemon = Start();
  ASSERT_TRUE(daemon);
  auto running = std::async(std::launch::async, [&] { return Request("POST", "/v1/up"); });
  for (int i = 0; i < 200 && !handler.Running(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(handler.Running());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto stopped = daemon->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(stopped);
  // The failures of several steps are joined into one error, and the missed deadline must still be
  // found inside it.
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrDeadlineExceeded)) << stopped.error().message();
  // Unlike a missed observer drain, a missed drain of requests does not stop the shutdown: it goes
  // on to the end and removes the socket.
  EXPECT_EQ(InodeOf(path), 0u);
  // The request is still held and this context has no deadline, so the call would hang here if it
  // tried the drains again.
  auto again = daemon->Shutdown(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), stopped.error().message()) << "the stored result";
  // Lets the held request return, so that its threads can end before the fixture is destroyed.
  handler.Release();
  (void)running.get();
}

TEST_F(DaemonSocketTest, TheSocketIsLeftWhenAnotherFileTookItsPlace) {
  auto daemon = Start();
  ASSERT_TRUE(daemon);
  // Takes the daemon's socket away and puts another at the same path, so only device and inode can
  // tell the two apart.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const int other = BindSocket(path, true);
  const ino_t inode = InodeOf(path);
  EXPECT_TRUE(daemon->Close());
  EXPECT_EQ(InodeOf(path), inode);
  ::close(other);
}

// Ignores its cancellation until released: the observer that outlasts a shutdown's deadline.
class StubbornObserver : public NetworkObserver {
 public:
  void Run(const base::Context& ctx) override {
    std::unique_lock lock(mu);
    // Changed under mu and then signalled, so the test can wait for the run to begin without
    // polling.
    ++runs;
    cv.notify_all();
    cv.wait(lock, [&] { return released || (ctx.Done() && yield_to_cancel); });
  }
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool released = false;
  bool yield_to_cancel = false;
};

TEST_F(DaemonSocketTest, AShutdownCutShortByTheObserverIsResumedByTheNextCall) {
  auto observer = std::make_shared<StubbornObserver>();
  // The desired state is already "on" when the daemon starts, so the observer runs without any
  // request having been made.
  auto daemon = Start({.Observer = observer, .ObserverDesired = [] { return std::string("on"); }});
  ASSERT_TRUE(daemon);
  {
    std::unique_lock lock(observer->mu);
    ASSERT_TRUE(observer->cv.wait_for(lock, 2s, [&] { return observer->runs == 1; }));
  }
  // The cancel alone does not end this observer, so the 100 ms are used up in the first wait of
  // the shutdown, before the server is touched.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto first = daemon->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Guardian shutdown network_observer_drain: context deadline exceeded");
  // The stage is carried as a detail of the error, so a caller can tell which step was cut short
  // without reading the text.
  const auto* stage = base::As<DaemonShutdownError>(first.error());
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(stage->Stage, "network_observer_drain");
  EXPECT_NE(InodeOf(path), 0u) << "not complete: the socket is still served";
  {
    std::lock_guard lock(observer->mu);
    observer->released = true;
  }
  observer->cv.notify_all();
  // Takes up the observer's drain again with a fresh 60 s and then does the steps that the first
  // call did not reach.
  EXPECT_TRUE(daemon->Close());
  EXPECT_EQ(InodeOf(path), 0u);
  EXPECT_EQ(observer->runs, 1) << "never started again after the shutdown began";
}

TEST_F(DaemonSocketTest, ContainedPanicsOfTheTrackedTasksAreLoggedAndTheDaemonServesOn) {
  base::LogCapture log;
  auto daemon = Start();
  ASSERT_TRUE(daemon);
  daemon->TrackStartupRecovery([] { throw std::runtime_error("recovery blew up"); });
  // Succeeds although the recovery threw: the wait tells only that the task has ended.
  EXPECT_TRUE(daemon->WaitForStartupRecovery(base::Context::Background()));
  std::promise<void> looped;
  daemon->TrackReconcileLoop(base::Context::Background(), [&](const base::Context&) {
    looped.set_value();
    throw std::runtime_error("loop blew up");
  });
  // Refused whether or not the first loop has ended by now, so its body, which would fail the
  // test, does not run.
  daemon->TrackReconcileLoop(base::Context::Background(), [](const base::Context&) { FAIL(); });
  ASSERT_EQ(looped.get_future().wait_for(5s), std::future_status::ready) << "the reconcile loop never ran";
  auto reply = Request("GET", "/peer");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(daemon->Close());
  // The close does not wait for the reconcile loop, which may log its panic a moment later.
  const std::string loop_panicked = "guardian_reconcile_loop_panicked recovered=loop blew up\n";
  std::string text = log.Text();
  // Gives the log line up to 5 s, in 500 looks 10 ms apart.
  for (int i = 0; i < 500 && text.find(loop_panicked) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = log.Text();
  }
  EXPECT_THAT(text, HasSubstr("guardian_startup_recovery_panicked recovered=recovery blew up\n"));
  EXPECT_THAT(text, HasSubstr(loop_panicked));
  EXPECT_THAT(text, HasSubstr("guardian_reconcile_loop_already_running refused=second_loop"));
}

TEST_F(DaemonSocketTest, TheShutdownCancelsTheReconcileLoopWithoutWaitingForIt) {
  auto daemon = Start();
  ASSERT_TRUE(daemon);
  std::promise<void> cancelled;
  daemon->TrackReconcileLoop(base::Context::Background(), [&](const base::Context& ctx) {
    ctx.WaitDone();
    cancelled.set_value();
  });
  EXPECT_TRUE(daemon->Close());
  // Shows that the cancel reached the loop, and also keeps the promise alive until the loop has
  // used it.
  EXPECT_EQ(cancelled.get_future().wait_for(2s), std::future_status::ready);
}

TEST_F(DaemonSocketTest, TheEndOfTheRunContextClosesTheDaemon) {
  auto [run, stop] = base::WithCancel(base::Context::Background());
  auto started = Daemon::Start(run, {.SocketPath = path, .Handler = handler.Handler(), .OwnerUID = ::geteuid()});
  ASSERT_TRUE(started);
  stop();
  // The daemon closes itself on another thread, so the test polls for up to about 2 s until the
  // socket is gone.
  for (int i = 0; i < 400 && InodeOf(path) != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(InodeOf(path), 0u);
  // The socket goes a moment before the result is stored. A call that comes in between waits for
  // shutdown_mu_ and then gets that result.
  EXPECT_TRUE((*started)->Close()) << "the watcher's result, stored";
}

}  // namespace
}  // namespace trelm::guardian
