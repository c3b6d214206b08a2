#include "socks5/loop_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/system_error.h"
#include "socks5/protocol.h"

namespace trelm::socks5::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The longest message awaited: a reply with a 255-byte domain.
constexpr std::size_t kLongestMessage = 4 + 1 + 255 + 2;

// What a server that does not take a pipelined request does to it.
bool PeerClosed(const base::Error& err) {
  return base::Is(err, ErrEOF) || base::Is(err, ErrUnexpectedEOF) ||
         base::IsErrno(err, ECONNRESET) || base::IsErrno(err, EPIPE);
}

}  // namespace

LoopConnect::LoopConnect(Target target, std::string request,
                         std::shared_ptr<PipeliningMemo> memo)
    : target_(std::move(target)),
      request_(std::move(request)),
      memo_(std::move(memo)),
      deadline_(Clock::now() + target_.timeout),
      pipelined_(!memo_->refused.load(std::memory_order_relaxed)) {}

base::Result<std::unique_ptr<LoopConnect>> LoopConnect::Start(
    Target target, std::string request, std::shared_ptr<PipeliningMemo> memo) {
  std::unique_ptr<LoopConnect> conn(
      new LoopConnect(std::move(target), std::move(request), std::move(memo)));
  if (auto started = conn->Connect(); !started) return base::Fail(started.error());
  return conn;
}

// The new socket is made while the old one (of a fallback) is still open, so its number
// differs: a loop that watches the old number must see that the socket changed.
base::Status LoopConnect::Connect() {
  const auto fail = [this](base::Error cause) {
    return base::Fail(base::Errorf("dial tcp {}: {}", target_.server_text, cause));
  };
  hostnet::Socket fresh(
      ::socket(target_.server.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fresh.valid()) return fail(base::Errorf("socket: {}", base::ErrnoError(errno)));
  if (target_.setup) {
    const std::string_view network = target_.server.family() == AF_INET6 ? "tcp6" : "tcp4";
    if (auto set = target_.setup(network, target_.server_text, fresh.fd()); !set) {
      return fail(set.error());
    }
  }
  if (::connect(fresh.fd(), target_.server.get(), target_.server.len) != 0 &&
      errno != EINPROGRESS) {
    return fail(base::Errorf("connect: {}", base::ErrnoError(errno)));
  }
  sock_ = std::move(fresh);
  state_ = State::kConnecting;
  after_send_ = State::kAwaitingMethod;
  in_.clear();
  out_.clear();
  return base::Ok();
}

base::Result<hostnet::PendingSetup::Step> LoopConnect::Move() {
  for (;;) {
    switch (state_) {
      case State::kConnecting: {
        auto up = Connected();
        if (!up) return base::Fail(Failed(up.error()));
        if (!*up) return Wait(Need::kWritable);
        break;
      }
      case State::kSending: {
        auto sent = SendSome();
        if (!sent) return FallBackOr(sent.error());
        if (!*sent) return Wait(Need::kWritable);
        break;
      }
      case State::kAwaitingMethod:
      case State::kAwaitingAuth:
      case State::kAwaitingReply: {
        auto got = ReceiveSome();
        if (!got) return FallBackOr(got.error());
        if (stream_) return Step{Need::kDone, stream_->ReadableFd(), {}};
        if (!*got) {
          if (ReplyOverdue()) return FallBack();
          return Wait(Need::kReadable);
        }
        break;
      }
      case State::kFailed:
        return base::Fail(base::Errorf("dial tcp {}: {}", target_.server_text,
                                       base::Error(ErrClosed)));
    }
  }
}

// True once the connect is up (the greeting, and in the pipelined way the authentication
// and the request, are then queued), false while it is still under way.
base::Result<bool> LoopConnect::Connected() {
  pollfd watched{sock_.fd(), POLLOUT, 0};
  if (::poll(&watched, 1, 0) <= 0 || watched.revents == 0) return false;
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(sock_.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
  if (failure != 0) {
    return base::Fail(base::Errorf("dial tcp {}: connect: {}", target_.server_text,
                                   base::ErrnoError(failure)));
  }
  const bool with_credentials = !target_.auth.empty();
  out_ = Greeting(with_credentials);
  if (pipelined_) out_ += target_.auth + request_;
  out_at_ = 0;
  state_ = State::kSending;
  return true;
}

// True when something was sent, false when the socket takes nothing now.
base::Result<bool> LoopConnect::SendSome() {
  const ssize_t n =
      ::send(sock_.fd(), out_.data() + out_at_, out_.size() - out_at_, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EINTR) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return base::Fail(base::Wrap(base::ErrnoError(errno), "write"));
  }
  out_at_ += static_cast<std::size_t>(n);
  if (out_at_ == out_.size()) {
    out_.clear();
    state_ = after_send_;
  }
  return true;
}

// Reads no byte past the message awaited, so whatever the server sends after its reply
// stays in the socket for the flow. True on progress, false when nothing is there yet.
base::Result<bool> LoopConnect::ReceiveSome() {
  std::size_t want = 0;
  if (state_ == State::kAwaitingMethod || state_ == State::kAwaitingAuth) {
    want = 2 - in_.size();
  } else {
    auto missing = ReplyBytesMissing(in_);
    if (!missing) return base::Fail(missing.error());
    want = *missing;
  }
  if (want == 0) return Answered();
  std::array<char, kLongestMessage> buffer;
  const ssize_t n = ::recv(sock_.fd(), buffer.data(), std::min(want, buffer.size()), 0);
  if (n == 0) return base::Fail(in_.empty() ? ErrEOF : ErrUnexpectedEOF);
  if (n < 0) {
    if (errno == EINTR) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return base::Fail(base::Wrap(base::ErrnoError(errno), "read"));
  }
  in_.append(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

// Sends `message` next, the waiting way, and then awaits `answer`.
void LoopConnect::SendNext(const std::string& message, State answer) {
  out_ = message;
  out_at_ = 0;
  after_send_ = answer;
  state_ = State::kSending;
}

// A whole message is in: the greeting's answer or the authentication's (what follows is
// sent now in the waiting way), or the reply, which sets the connection up.
base::Result<bool> LoopConnect::Answered() {
  const bool with_credentials = !target_.auth.empty();
  if (state_ == State::kAwaitingMethod) {
    if (auto taken = CheckMethodAnswer(in_, with_credentials); !taken) return base::Fail(taken.error());
    in_.clear();
    const State next = with_credentials ? State::kAwaitingAuth : State::kAwaitingReply;
    if (pipelined_) {
      state_ = next;
      reply_due_ = Clock::now() + kPipelinedReplyWait;
    } else {
      SendNext(with_credentials ? target_.auth : request_, next);
    }
    return true;
  }
  if (state_ == State::kAwaitingAuth) {
    if (auto accepted = CheckAuthAnswer(in_); !accepted) return base::Fail(accepted.error());
    in_.clear();
    if (pipelined_) {
      state_ = State::kAwaitingReply;
    } else {
      SendNext(request_, State::kAwaitingReply);
    }
    return true;
  }
  // The server answered a request sent the waiting way after it dropped a pipelined one.
  if (fell_back_) memo_->refused.store(true, std::memory_order_relaxed);
  if (auto reply = ParseReply(in_); !reply) return base::Fail(reply.error());
  auto stream = hostnet::SocketConn::Adopt(std::move(sock_));
  if (!stream) return base::Fail(stream.error());
  stream_ = std::move(*stream);
  return true;
}

bool LoopConnect::ReplyOverdue() const {
  return pipelined_ && AwaitingPipelined() && Clock::now() >= reply_due_;
}

bool LoopConnect::AwaitingPipelined() const {
  return state_ == State::kAwaitingAuth || state_ == State::kAwaitingReply;
}

base::Result<hostnet::PendingSetup::Step> LoopConnect::Wait(Need need) {
  if (Clock::now() >= deadline_) {
    return base::Fail(Failed(
        base::Errorf("dial tcp {}: {}", target_.server_text, base::Error(ErrIOTimeout))));
  }
  TimePoint wake = deadline_;
  if (pipelined_ && AwaitingPipelined()) wake = std::min(wake, reply_due_);
  return Step{need, sock_.fd(), wake};
}

base::Result<hostnet::PendingSetup::Step> LoopConnect::FallBackOr(base::Error err) {
  if (pipelined_ && PeerClosed(err)) return FallBack();
  return base::Fail(Failed(std::move(err)));
}

// Once per dial: a new connection to the server, the request sent only after the
// greeting's answer.
base::Result<hostnet::PendingSetup::Step> LoopConnect::FallBack() {
  pipelined_ = false;
  fell_back_ = true;
  if (auto again = Connect(); !again) return base::Fail(Failed(again.error()));
  return Move();
}

base::Error LoopConnect::Failed(base::Error err) {
  state_ = State::kFailed;
  sock_.Close();
  return err;
}

base::Result<std::size_t> LoopConnect::Read(std::span<std::byte> buffer) {
  if (!stream_) return base::Fail(ErrClosed);
  return stream_->Read(buffer);
}

base::Result<std::size_t> LoopConnect::Write(std::span<const std::byte> data) {
  if (!stream_) return base::Fail(ErrClosed);
  return stream_->Write(data);
}

base::Status LoopConnect::Close() {
  if (stream_) return stream_->Close();
  state_ = State::kFailed;
  sock_.Close();
  return base::Ok();
}

std::string LoopConnect::LocalAddr() const {
  return stream_ ? stream_->LocalAddr() : sock_.LocalAddr();
}

std::string LoopConnect::RemoteAddr() const {
  return stream_ ? stream_->RemoteAddr() : sock_.RemoteAddr();
}

base::Status LoopConnect::SetDeadline(Deadline deadline) {
  return stream_ ? stream_->SetDeadline(deadline) : base::Ok();
}

base::Status LoopConnect::SetReadDeadline(Deadline deadline) {
  return stream_ ? stream_->SetReadDeadline(deadline) : base::Ok();
}

base::Status LoopConnect::SetWriteDeadline(Deadline deadline) {
  return stream_ ? stream_->SetWriteDeadline(deadline) : base::Ok();
}

}  // namespace trelm::socks5::detail
