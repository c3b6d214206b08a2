// One deep run, on its own thread: the helper launched or reused, the three capture windows
// with the canary firing, the tunnel's server blocked and Wi-Fi cycled in between, and the
// findings, closing and restore handed to the session at the end.
#pragma once

#include <future>
#include <vector>

#include "leakserve/deep_session.h"

namespace trelm::leakserve {

class DeepRun {
 public:
  DeepRun(DeepSession& session, base::Context ctx, base::CancelFunc cancel, leakcheck::Lang lang);
  void Run();

 private:
  using Body = bool (DeepRun::*)();
  struct Captured {
    std::vector<leakcheck::OutPacket> packets;
    bool complete = false;
  };

  std::vector<leakcheck::DeepFinding> Steps();
  std::optional<Captured> Capture(Body body);
  bool BaselineBody();
  bool DropoutBody();
  bool WifiBody();
  // Fires at once and then every `every` until `total` has been slept in slices of 1 s;
  // false as soon as the run is not alive or a sleep ends early.
  bool FireEvery(std::chrono::nanoseconds every, std::chrono::nanoseconds total);
  void Burst(int n);
  void FireOnce();
  // Fires in rounds of `round` until the helper's answer is there; the answer, or none when
  // a round ended early (the answer has then been waited for).
  std::optional<base::Result<leakhelper::Response>> AwaitFiring(std::future<base::Result<leakhelper::Response>>& answer,
                                                                std::chrono::nanoseconds round);
  bool Answered(const base::Result<leakhelper::Response>& answer);
  bool Alive();
  void Lost();
  std::chrono::nanoseconds SinceCapture() const;
  leakcheck::DeepWindow Window(std::string_view test, std::vector<leakcheck::OutPacket> packets, bool complete) const;
  void Step(std::string_view test);
  void Finish(std::vector<leakcheck::DeepFinding> findings, std::string skip);
  std::optional<leakhelper::RestoreReport> Restore();

  DeepSession& session_;
  const DeepDeps& deps_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  leakcheck::Lang lang_;
  std::shared_ptr<Helper> helper_;
  CanaryPair canary_;
  base::Clock::TimePoint captureAt_{};
  std::string device_;
  std::string identity_;
  std::string wifi_;
  std::chrono::nanoseconds blockAt_{0};  // since the dropout capture started
  std::optional<base::IPAddr> server_;
  bool restored_ = false;
  bool failed_ = false;  // the helper or a capture failed
  std::vector<std::future<void>> fires_;
};

}  // namespace trelm::leakserve
