// Whether the stack may still hold fragments of a datagram it reassembles, so the engine's
// timer keeps running until the stack has dropped them. The stack counts a held datagram
// down one step per run of its reassembly timer and drops it on the run after its last
// step; that timer runs only on the engine's ticks, once per run interval (sooner after a
// late run). Counted in ticks, a run's interval and one tick more per step and one run
// spare, the stack's timer has run often enough by the time the count is out, however late
// the ticks come: they are never closer than the tick interval.
#pragma once

#include <algorithm>
#include <chrono>

namespace trelm::tun {

class ReassemblyWatch {
 public:
  ReassemblyWatch(std::chrono::milliseconds tick, std::chrono::milliseconds run)
      : ticks_per_step_(WholeTicks(run + tick, tick)) {}

  // A packet the stack may keep as a fragment of a datagram it counts down from `steps`.
  void Fragment(int steps) { owed_ = std::max(owed_, (steps + 2) * ticks_per_step_); }
  // Once per tick, after the stack's timers ran.
  void Ticked() {
    if (owed_ > 0) --owed_;
  }
  bool Holding() const { return owed_ > 0; }

 private:
  static int WholeTicks(std::chrono::milliseconds span, std::chrono::milliseconds tick) {
    return static_cast<int>((span + tick - std::chrono::milliseconds(1)) / tick);
  }

  int ticks_per_step_;
  int owed_ = 0;
};

}  // namespace trelm::tun
