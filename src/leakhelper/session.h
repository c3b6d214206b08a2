// One served helper session (private to the server): the reader, the main loop that
// validates and dispatches, one task per running operation kind, and the capture's watcher.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/thread.h"
#include "hostnet/dialer.h"
#include "leakhelper/line_io.h"
#include "leakhelper/ops.h"
#include "leakhelper/server.h"

namespace trelm::leakhelper::detail {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const base::Context& parent, int fd, LineReader lines, Ops& ops, const Limits& limits,
          NameCheck interface_exists, NameCheck is_wifi_device);
  ~Session();

  // Runs the session to its end, the clean-up included; `fd` stays open for the caller.
  RestoreReport Run();

 private:
  enum class Kind : std::uint8_t { kCaptureStart, kCaptureStop, kBlock, kWifiCycle };
  static constexpr std::size_t kKinds = 4;

  // Where the one capture of the session stands. While it is kStarting or kCapStopping (the
  // cap fired and its watcher is stopping it) a "capture_stop" waits for the outcome, so its
  // answer carries the packets instead of missing them.
  enum class CapturePhase : std::uint8_t { kNone, kStarting, kRunning, kCapStopping, kCapStopped };

  // What one capture's watcher waits for, guarded by mu_.
  struct Watch {
    bool stopped_by_request = false;
    bool cap_fired = false;
    base::Timer cap_timer;
  };

  // The reader's hand-over to the main loop, one request at a time.
  struct Inbox {
    std::optional<Request> request;
    bool input_ended = false;
    bool life_ended = false;
    bool loop_done = false;
  };

  void ReadRequests();
  std::optional<std::int64_t> MainLoop();
  void Dispatch(const Request& request);
  Response Handle(const Request& request);
  Response CaptureStart(const Request& request);
  Response CaptureStop(const Request& request);
  Response Block(const Request& request);
  Response WifiCycle(const Request& request);
  void WatchCapture(std::shared_ptr<Watch> watch);
  void Reply(const Response& response);
  void Wake();

  Ops& ops_;
  Limits limits_;
  base::Clock& timers_;
  NameCheck interface_exists_;
  NameCheck is_wifi_device_;
  int fd_;
  LineReader lines_;
  base::CancelableContext session_;

  std::mutex enc_mu_;  // keeps answer lines whole

  std::mutex mu_;
  std::condition_variable cv_;
  Inbox inbox_;
  bool ending_ = false;
  std::array<bool, kKinds> in_flight_{};
  CapturePhase capture_ = CapturePhase::kNone;
  std::optional<Response> auto_stopped_;
  std::shared_ptr<Watch> watch_;

  std::array<base::Thread, kKinds> tasks_;
  base::Thread watcher_;
  base::Thread reader_;
};

}  // namespace trelm::leakhelper::detail
