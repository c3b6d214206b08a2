// The upstream side of one flow as a dial hands it to the engine: a socket the engine's
// loop owns and relays on, with hooks that keep the effects of whatever wraps the
// connection behind it, or a datagram peer that frames its own datagrams.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/error.h"

namespace trelm::tun {

// The rest of a dial started on the loop: a connect still under way, a proxy handshake
// still due. The loop calls Advance, waits for what the step needs on the step's socket (at
// most until its wake time) and calls it again, until kDone; then TakeFd hands over the
// socket that carries the flow. The socket of an unfinished step stays the setup's.
class UpstreamSetup {
 public:
  enum class Need { kReadable, kWritable, kDone };
  struct Step {
    Need need = Need::kDone;
    int fd = -1;
    std::chrono::steady_clock::time_point wake{};
  };
  virtual ~UpstreamSetup() = default;
  // Never blocks; an error ends the dial.
  virtual base::Result<Step> Advance() = 0;
  virtual int TakeFd() = 0;
};

// Told what the relay moved on an adopted socket, so the connection it came from keeps its
// effects (liveness evidence, per-application records). Called on the loop thread.
// Destroying the hooks ends that connection: the engine does it once, when the flow ends.
class UpstreamHooks {
 public:
  virtual ~UpstreamHooks() = default;
  // `n` > 0 bytes read from upstream / written upstream.
  virtual void Received(std::size_t n) = 0;
  virtual void Sent(std::size_t n) = 0;
  // What is left of a dial the loop finishes; owned by the hooks. nullptr when the
  // Upstream's socket is already connected.
  virtual UpstreamSetup* Setup() { return nullptr; }
};

// A datagram connection with no socket the loop can own (a SOCKS5 UDP association wraps
// every datagram): the loop waits until ReadableFd turns readable, then receives and sends
// without blocking. Called on the loop thread; destroying it closes the connection.
class DatagramPeer {
 public:
  virtual ~DatagramPeer() = default;
  // Readable when a datagram may be waiting; stays owned by the peer.
  virtual int ReadableFd() const = 0;
  // One datagram into `buffer`, or none when nothing is waiting; an error ends the flow.
  virtual base::Result<std::optional<std::size_t>> TryReceive(std::span<std::byte> buffer) = 0;
  // One datagram; one the connection cannot take at once is dropped (false).
  virtual base::Result<bool> Send(std::span<const std::byte> datagram) = 0;
};

// Exactly one of a socket (with or without hooks) and a peer.
class Upstream {
 public:
  Upstream() = default;
  // A dial the loop finishes: the socket comes from hooks->Setup() once it is done.
  explicit Upstream(std::unique_ptr<UpstreamHooks> hooks) : hooks_(std::move(hooks)) {}
  // A connected non-blocking socket, a stream for TCP and a connected datagram socket for
  // UDP; closed with the Upstream unless the engine takes it.
  Upstream(int fd, std::unique_ptr<UpstreamHooks> hooks = nullptr)  // NOLINT: implicit
      : fd_(fd), hooks_(std::move(hooks)) {}
  explicit Upstream(std::unique_ptr<DatagramPeer> peer) : peer_(std::move(peer)) {}
  ~Upstream();
  Upstream(Upstream&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        hooks_(std::move(other.hooks_)),
        peer_(std::move(other.peer_)) {}
  Upstream& operator=(Upstream&& other) noexcept;
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  int fd() const { return fd_; }
  int TakeFd() { return std::exchange(fd_, -1); }
  std::unique_ptr<UpstreamHooks> TakeHooks() { return std::move(hooks_); }
  std::unique_ptr<DatagramPeer> TakePeer() { return std::move(peer_); }

 private:
  int fd_ = -1;
  std::unique_ptr<UpstreamHooks> hooks_;
  std::unique_ptr<DatagramPeer> peer_;
};

}  // namespace trelm::tun
