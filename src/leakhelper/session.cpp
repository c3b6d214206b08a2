/*
 * Serves one client of the helper over a socket. A reader thread parses lines and hands them one
 * at a time through inbox_ to the main loop, which validates each request and gives it to a task
 * thread that writes its own answer. The inbox, the busy flags and the capture's phase are guarded
 * by mu_ and waited for on cv_. On quit, end of input, expiry or cancellation, Run joins these
 * threads first and only then restores, so the clean-up does not overlap a running operation.
 */
#include "leakhelper/session.h"

#include <sys/socket.h>

#include <utility>

namespace trelm::leakhelper::detail {
namespace {

Response Failed(std::int64_t id, std::string err) { return Response{.ID = id, .OK = false, .Err = std::move(err)}; }
Response Done(std::int64_t id, const base::Status& status) {
  return status ? Response{.ID = id, .OK = true} : Failed(id, status.error().message());
}

}  // namespace

Session::Session(const base::Context& parent, int fd, LineReader lines, Ops& ops, const Limits& limits,
                 NameCheck interface_exists, NameCheck is_wifi_device)
    : ops_(ops),
      limits_(limits),
      timers_(limits.Timers != nullptr ? *limits.Timers : base::RealClock()),
      interface_exists_(std::move(interface_exists)),
      is_wifi_device_(std::move(is_wifi_device)),
      fd_(fd),
      lines_(std::move(lines)),
      session_(base::WithCancel(parent)) {}

Session::~Session() { session_.cancel(); }

RestoreReport Session::Run() {
  // Needs the session to be owned by a shared_ptr: otherwise weak stays empty and neither the
  // lifetime limit nor the capture cap takes effect.
  std::weak_ptr<Session> weak = weak_from_this();
  base::Timer life = timers_.AfterFunc(limits_.MaxLife, [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->inbox_.life_ended = true;
      self->cv_.notify_all();
    }
  });
  auto wake_on_end = session_.ctx.OnDone([this] { Wake(); });
  reader_ = base::Thread([this] { ReadRequests(); });

  const std::optional<std::int64_t> quit_id = MainLoop();

  // Cancelling first cuts a running block or Wi-Fi pause short instead of waiting it out.
  session_.cancel();
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    inbox_.loop_done = true;
    cv_.notify_all();
  }
  life.Stop();
  ::shutdown(fd_, SHUT_RD);
  // The reader may be waiting in two places: for input, which the shutdown ends, or for room in
  // the inbox, which loop_done ends. Only the read side is shut, so answers can still be written.
  reader_.Join();
  // Tasks go before the watcher because a CaptureStart still finishing may assign watcher_.
  for (auto& task : tasks_) {
    if (task.Joinable()) task.Join();
  }
  if (watcher_.Joinable()) watcher_.Join();
  if (watch_) watch_->cap_timer.Stop();

  // session_ is already cancelled, so a context derived from it would be done before the restore
  // began.
  auto [restore_ctx, cancel_restore] = base::WithTimeout(base::Context::Background(), kRestoreLimit);
  RestoreReport report = ops_.Restore(restore_ctx);
  cancel_restore();
  if (quit_id) Reply(Response{.ID = *quit_id, .OK = true, .Restore = report});
  return report;
}

// Takes mu_ although it changes nothing: the context does not end under mu_, so an unlocked notify
// could fall between a waiter's check and its sleep and be lost.
void Session::Wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Session::ReadRequests() {
  for (;;) {
    auto line = lines_.Next();
    if (!line || !*line) break;
    auto request = ParseRequest(**line);
    // A line that does not parse ends the input just as a closed connection does, without an
    // answer.
    if (!request) break;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.request || inbox_.loop_done; });
    if (inbox_.loop_done) return;
    inbox_.request = std::move(*request);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  inbox_.input_ended = true;
  cv_.notify_all();
}

std::optional<std::int64_t> Session::MainLoop() {
  for (;;) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return inbox_.request || inbox_.input_ended || inbox_.life_ended || session_.ctx.Done();
    });
    // input_ended alone does not end the loop while a request is waiting: one read just before the
    // end of input is still served, and the next turn returns.
    if (inbox_.life_ended || session_.ctx.Done() || !inbox_.request) return std::nullopt;
    Request request = std::move(*inbox_.request);
    inbox_.request.reset();
    cv_.notify_all();
    lock.unlock();

    if (auto valid = Validate(request, interface_exists_, is_wifi_device_); !valid) {
      Reply(Failed(request.ID, valid.error().message()));
      continue;
    }
    if (request.Op == "quit") return request.ID;
    Dispatch(request);
  }
}

void Session::Dispatch(const Request& request) {
  Kind kind = Kind::kCaptureStart;
  if (request.Op == "capture_stop") kind = Kind::kCaptureStop;
  if (request.Op == "block") kind = Kind::kBlock;
  if (request.Op == "wifi_cycle") kind = Kind::kWifiCycle;
  const auto slot = static_cast<std::size_t>(kind);
  bool busy = false;
  {
    // One task per kind at most: a flood of requests never runs more than four operations.
    std::lock_guard lock(mu_);
    busy = in_flight_[slot];
    in_flight_[slot] = true;
  }
  if (busy) {
    Reply(Failed(request.ID, "busy"));
    return;
  }
  // The kind's previous task has given its slot back, so replacing it only waits for its
  // last answer to be written.
  tasks_[slot] = base::Thread([this, slot, request] {
    Response response = Handle(request);
    {
      // Freed before the reply is written, so a client that sends its next block on seeing this
      // answer is not told "busy".
      std::lock_guard lock(mu_);
      in_flight_[slot] = false;
    }
    Reply(response);
  });
}

Response Session::Handle(const Request& request) {
  if (request.Op == "capture_start") return CaptureStart(request);
  if (request.Op == "capture_stop") return CaptureStop(request);
  if (request.Op == "block") return Block(request);
  return WifiCycle(request);
}

Response Session::CaptureStart(const Request& request) {
  auto watch = std::make_shared<Watch>();
  {
    std::lock_guard lock(mu_);
    // A capture ended by its cap does not hold up a new one, but packets nobody fetched are
    // dropped below.
    if (capture_ != CapturePhase::kNone && capture_ != CapturePhase::kCapStopped) return Failed(request.ID, "busy");
    capture_ = CapturePhase::kStarting;
    auto_stopped_.reset();
    watch_ = watch;
  }
  auto started = ops_.CaptureStart(session_.ctx, request.Iface);
  std::weak_ptr<Session> weak = weak_from_this();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
    if (!started) {
      capture_ = CapturePhase::kNone;
      watch_.reset();
      return Failed(request.ID, started.error().message());
    }
    capture_ = CapturePhase::kRunning;
    watch->cap_timer = timers_.AfterFunc(limits_.CaptureCap, [weak, watch] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        watch->cap_fired = true;
        self->cv_.notify_all();
      }
    });
  }
  watcher_ = base::Thread([this, watch] { WatchCapture(watch); });
  return Response{.ID = request.ID, .OK = true};
}

void Session::WatchCapture(std::shared_ptr<Watch> watch) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ending_ || watch->stopped_by_request || watch->cap_fired; });
  // A stop request and the watcher compete under mu_ to move capture_ out of kRunning; the one
  // that does so calls ops_.CaptureStop, and the other leaves it alone.
  if (watch->stopped_by_request || watch_ != watch || capture_ != CapturePhase::kRunning) return;
  if (ending_) {
    // The session's end drops the packets; the clean-up owns the capture now.
    capture_ = CapturePhase::kNone;
    lock.unlock();
    ops_.CaptureStop();
    return;
  }
  capture_ = CapturePhase::kCapStopping;
  lock.unlock();
  CaptureResult result = ops_.CaptureStop();
  lock.lock();
  capture_ = CapturePhase::kCapStopped;
  // ID is left unset, as no request asked for this stop; the "capture_stop" that collects the
  // packets fills it in.
  auto_stopped_ = Response{.OK = true, .Packets = std::move(result.packets), .Complete = false};
  cv_.notify_all();
}

Response Session::CaptureStop(const Request& request) {
  std::unique_lock lock(mu_);
  // If the cap fires just before a "capture_stop" arrives, this waits through kCapStopping and
  // then hands out the kept packets with Complete false; a second "capture_stop" finds kNone and
  // fails.
  cv_.wait(lock, [&] { return capture_ != CapturePhase::kStarting && capture_ != CapturePhase::kCapStopping; });
  if (capture_ == CapturePhase::kCapStopped) {
    Response kept = std::move(*auto_stopped_);
    auto_stopped_.reset();
    capture_ = CapturePhase::kNone;
    kept.ID = request.ID;
    return kept;
  }
  if (capture_ != CapturePhase::kRunning) return Failed(request.ID, "no capture is running");
  capture_ = CapturePhase::kNone;
  watch_->stopped_by_request = true;
  watch_->cap_timer.Stop();
  cv_.notify_all();
  lock.unlock();
  CaptureResult result = ops_.CaptureStop();
  return Response{.ID = request.ID, .OK = true, .Packets = std::move(result.packets), .Complete = result.complete};
}

Response Session::Block(const Request& request) {
  auto address = BlockAddress(request.IP);  // Validate accepted it
  if (!address) return Failed(request.ID, address.error().message());
  return Done(request.ID, ops_.Block(session_.ctx, *address, std::chrono::seconds(request.Seconds)));
}

Response Session::WifiCycle(const Request& request) {
  return Done(request.ID, ops_.WifiCycle(session_.ctx, request.Device, std::chrono::seconds(request.Seconds)));
}

// Tasks answer in whatever order they finish, so a client has to match answers by ID. The lock is
// separate from mu_ so that a slow write does not hold up the session's state.
void Session::Reply(const Response& response) {
  std::lock_guard lock(enc_mu_);
  // A failed write is not acted on: the session ends through its reader.
  (void)WriteAll(fd_, ResponseLine(response));
}

}  // namespace trelm::leakhelper::detail
