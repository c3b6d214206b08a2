// Connections in the handshake, counted without walking the stack's connection list on
// every SYN: the stack's own count is taken once per timer tick, each SYN let in since adds
// one and each finished handshake takes one off. Between ticks the count can only run high
// (a retransmitted SYN, a handshake that failed), so the limit is never passed.
#pragma once

namespace trelm::tun {

class HandshakeGate {
 public:
  explicit HandshakeGate(int limit) : limit_(limit) {}

  // A new SYN: let in unless `limit` handshakes are under way.
  bool Admit() {
    if (count_ >= limit_) return false;
    ++count_;
    return true;
  }
  void Completed() {
    if (count_ > 0) --count_;
  }
  // The number the stack holds in the handshake now.
  void Recount(int in_handshake) { count_ = in_handshake; }

 private:
  int limit_;
  int count_ = 0;
};

}  // namespace trelm::tun
