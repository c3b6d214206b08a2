// A CONNECT through the SOCKS5 server that an event loop finishes without blocking: the
// connect to the server is under way when the dial returns, and the greeting, the
// authentication when there is one, and the request go out together once it is up (one
// round trip instead of two or three). A server that does not take them together (it
// closes, or answers the greeting and never the rest within kPipelinedReplyWait) gets the
// dial again the waiting way, and is remembered.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "socks5/conn.h"
#include "socks5/socket_io.h"

namespace trelm::socks5::detail {

inline constexpr auto kPipelinedReplyWait = std::chrono::seconds(1);

// Whether a server was found to drop a request sent with the greeting; shared by the
// dials of one client.
struct PipeliningMemo {
  std::atomic<bool> refused{false};
};

class LoopConnect final : public Conn, public hostnet::PendingSetup {
 public:
  struct Target {
    SockAddr server;
    std::string server_text;  // "ip:port" for errors
    hostnet::SocketSetup setup;
    std::chrono::nanoseconds timeout{};
    // The RFC 1929 request sent after the greeting; empty: no authentication.
    std::string auth;
  };

  // Starts the connect to the server; fails at once when the socket cannot be made or the
  // connect is refused on the spot.
  static base::Result<std::unique_ptr<LoopConnect>> Start(Target target, std::string request,
                                                          std::shared_ptr<PipeliningMemo> memo);

  // Before the setup is done the connection has no stream: reads and writes fail.
  base::Result<std::size_t> Read(std::span<std::byte> buffer) override;
  base::Result<std::size_t> Write(std::span<const std::byte> data) override;
  base::Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  base::Status SetDeadline(Deadline deadline) override;
  base::Status SetReadDeadline(Deadline deadline) override;
  base::Status SetWriteDeadline(Deadline deadline) override;
  int ReleaseFd() override { return stream_ ? stream_->ReleaseFd() : -1; }
  int ReadableFd() const override { return stream_ ? stream_->ReadableFd() : -1; }
  hostnet::PendingSetup* Setup() override { return stream_ ? nullptr : this; }

 private:
  enum class State { kConnecting, kSending, kAwaitingMethod, kAwaitingAuth, kAwaitingReply, kFailed };

  LoopConnect(Target target, std::string request, std::shared_ptr<PipeliningMemo> memo);

  base::Result<Step> Move() override;
  base::Status Connect();
  base::Result<bool> Connected();
  base::Result<bool> SendSome();
  base::Result<bool> ReceiveSome();
  base::Result<bool> Answered();
  base::Result<Step> Wait(Need need);
  base::Result<Step> FallBackOr(base::Error err);
  base::Result<Step> FallBack();
  base::Error Failed(base::Error err);
  bool ReplyOverdue() const;
  // Whether an answer to the pipelined messages is awaited.
  bool AwaitingPipelined() const;
  void SendNext(const std::string& message, State answer);

  Target target_;
  std::string request_;
  std::shared_ptr<PipeliningMemo> memo_;
  TimePoint deadline_;
  TimePoint reply_due_{};
  hostnet::Socket sock_;
  State state_ = State::kConnecting;
  State after_send_ = State::kAwaitingMethod;  // what comes once out_ is sent
  bool pipelined_ = true;
  bool fell_back_ = false;
  std::string out_;
  std::size_t out_at_ = 0;
  std::string in_;
  std::unique_ptr<hostnet::SocketConn> stream_;
};

}  // namespace trelm::socks5::detail
