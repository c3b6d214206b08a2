// One HTTP connection of the server, over a plain socket or a TLS session: reads each
// request with our own reader, admits it, parks it or hands it to a worker, and writes the
// reply. Its code is split in three files: http_session.cpp reads, http_session_park.cpp
// parks a long poll and watches for a client that hangs up, http_session_reply.cpp writes. Every completion handler runs its work
// contained: whatever throws there closes this connection and no other.
#pragma once

#include "base/http_server_core.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/http_request_reader.h"
#include "base/http_session_stream.h"

namespace trelm::base::http {

// How long a refused request's remaining bytes are drained before the connection closes,
// so that the client reads the refusal instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// At most this much beyond the request's body limit is drained: a body just over the limit is
// taken whole, so its client reads the refusal instead of a reset, while a client that sends a
// huge body at once gets its refusal from the socket's buffers and the rest is never read.
constexpr std::size_t kLingerDrainBytes = 256 << 10;

class Session : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, std::optional<PeerCredentials> peer, Socket socket);

  const std::optional<PeerCredentials>& peer() const override { return peer_; }
  void Start() override;
  void CloseIfIdle() override;
  void Close() override;

 private:
  enum class Phase { kHandshake, kIdle, kHeader, kBody, kParked, kHandling, kWriting, kLingering, kClosed };
  // What the connection reads at once.
  static constexpr std::size_t kReadBytes = 16 << 10;

  // Runs fn; what it throws is logged and closes the connection.
  template <class Fn>
  void Contain(Fn&& fn) noexcept {
    try {
      fn();
    } catch (const std::exception& e) {
      Failed(e.what());
    } catch (...) {
      Failed("unknown exception");
    }
  }
  void Failed(std::string_view what) noexcept;

  // Reading (http_session.cpp).
  void Handshake();
  void StartClocks();
  void ArmTimer(SteadyTime deadline);
  void OnTimer();
  void AwaitRequest();
  void ReadHeader();
  // Offers the buffered bytes to the reader and goes on from where that leaves the request.
  void Consume();
  void ReadMore();
  void OnHeader();
  void SendContinue();
  void ReadBody();
  void Refuse(int status);
  void RejectTooLarge();
  void Answer(Response reply);
  void Dispatch();
  // Whether the client has ended its side of the connection: its socket reads as ended.
  bool ClientGone();
  void Handle(Request request);
  void HandleOnLoop(Request request);

  // Parking (http_session_park.cpp).
  void ParkRequest(Request request);
  void WatchHangUp();
  void HungUp();
  void StopHangUpWatch();
  void Unpark();
  void StopWatching();

  // Writing (http_session_reply.cpp).
  void Reply(Response response);
  void RunAfterReply();
  static Response PlainRefusal(int status, std::string_view reason);
  void Reject(Response response);
  void Linger();
  void Drain();

  ServerCore& server_;
  SessionStream stream_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  // Bytes read and not yet taken by the reader: at most one read beyond what the reader
  // may leave, which its limits bound.
  boost::beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  // The request being read, without its body until the body is read; while parked, the
  // request waiting.
  Request request_;
  // The admission's reply to a body over its limit.
  std::optional<Response> too_large_;
  // The admission's park for the request being read, and the end of its watch once parked.
  std::optional<http::Park> park_;
  // The admission's word that the request's handler runs on the event loop.
  bool on_loop_ = false;
  // The admission's word that the request is dropped when its client has gone.
  bool needs_client_ = false;
  std::function<void()> stop_watching_;
  // The reply being written.
  std::string reply_;
  std::array<char, 4096> drain_buffer_{};
  std::size_t drained_ = 0;
  std::size_t drain_limit_ = kLingerDrainBytes;
  Phase phase_ = Phase::kIdle;
  SteadyTime header_deadline_ = kNever;
  SteadyTime read_deadline_ = kNever;
  std::size_t requests_ = 0;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  // Ends the context of the request being handled.
  std::optional<CancelFunc> cancel_request_;
  std::string remote_address_;
  std::optional<PeerCredentials> peer_;
  Lane lane_;
  std::function<void()> after_reply_;
};

}  // namespace trelm::base::http
