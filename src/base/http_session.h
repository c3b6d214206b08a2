// One HTTP connection of the server, over a plain socket or a TLS session: reads each
// request, admits it, hands it to a worker and writes the reply. Its code is split in two
// files by direction: http_session.cpp reads with Beast's parser, http_session_reply.cpp
// writes.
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
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/http_session_stream.h"

namespace trelm::base::http {

namespace bhttp = boost::beast::http;

// How long a refused request's remaining bytes are drained before the connection closes,
// so that the client reads the refusal instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

class Session : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, std::optional<PeerCredentials> peer, Socket socket);

  const std::optional<PeerCredentials>& peer() const override { return peer_; }
  void Start() override;
  void CloseIfIdle() override;
  void Close() override;

 private:
  enum class Phase { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kLingering, kClosed };
  // What an idle TLS connection reads at once while it waits for the next request.
  static constexpr std::size_t kIdleReadBytes = 4096;

  // Reading (http_session.cpp).
  void Handshake();
  void StartClocks();
  void ArmTimer(SteadyTime deadline);
  void AwaitRequest();
  void ReadHeader();
  void OnHeader(error_code ec);
  void SendContinue();
  void ReadBody();
  void OnBody(error_code ec);
  void Refuse(error_code ec);
  void RejectTooLarge();
  Request Head() const;
  void Answer(Response reply);
  void Dispatch();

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
  boost::beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The request being read, without its body until the body is read.
  Request request_;
  // The admission's reply to a body over its limit.
  std::optional<Response> too_large_;
  // The reply being written.
  std::string reply_;
  std::array<char, 4096> drain_buffer_{};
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
  std::function<void()> after_reply_;
};

}  // namespace trelm::base::http
