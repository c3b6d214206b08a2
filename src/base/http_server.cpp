#include "base/http_server.h"

// Asio needs <utility> first on g++ 12.
#include <utility>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include "base/system_error.h"

namespace trelm::base::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using TlsStream = asio::ssl::stream<Socket>;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr SteadyTime kNever = SteadyTime::max();
// How long a refused request's remaining bytes are drained before the connection closes,
// so that the client reads the refusal instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long accepting pauses after a failed accept (out of descriptors, say), so that the
// loop does not spin on an error that repeats at once.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

SteadyTime After(Duration d) {
  return d > Duration::zero() ? std::chrono::steady_clock::now() + d : kNever;
}

// Worker threads for handlers: a thread is added whenever a job finds none idle, up to
// the limit; beyond it jobs wait in order.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads)
      : max_threads_(std::max<std::size_t>(1, max_threads)) {}
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear();
  }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Run(); });
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

std::string FormatInetAddress(const Protocol::endpoint& endpoint) {
  asio::ip::tcp::endpoint inet;
  if (endpoint.size() > inet.capacity()) return {};
  std::memcpy(inet.data(), endpoint.data(), endpoint.size());
  inet.resize(endpoint.size());
  const asio::ip::address address = inet.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(inet.port());
}

std::string RemoteAddress(const Socket& socket, bool unix_socket) {
  error_code ec;
  const Protocol::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  if (!unix_socket) return FormatInetAddress(endpoint);
  const auto* un = reinterpret_cast<const sockaddr_un*>(endpoint.data());
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  if (endpoint.size() <= offset) return {};
  return std::string(un->sun_path, strnlen(un->sun_path, endpoint.size() - offset));
}

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

// What the server's bookkeeping sees of a connection, whatever its transport.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual const std::optional<PeerCredentials>& peer() const = 0;
  virtual void Start() = 0;
  // Closes the connection when it is waiting for a request, for a draining server.
  virtual void CloseIfIdle() = 0;
  virtual void Close() = 0;
};

// Everything a server and its connections share.
struct ServerCore {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::basic_socket_acceptor<Protocol> acceptor{io};
  ServerOptions options;
  std::string address;
  bool unix_socket = false;
  // The socket file this server created, removed on close only while it is still that file.
  std::optional<std::pair<dev_t, ino_t>> socket_file;
  // Set for a TLS server: every connection is a TLS session over it.
  std::optional<asio::ssl::context> tls;

  std::optional<Context> base;
  Handler handler;
  Admitter admit;
  std::unique_ptr<WorkerPool> workers;
  std::jthread loop;

  // Event-loop thread only.
  std::set<std::shared_ptr<SessionBase>> sessions;
  // The sessions that count against the limits: all of them, and those of each peer user.
  std::size_t counted_sessions = 0;
  std::map<uid_t, std::size_t> sessions_by_user;
  asio::steady_timer accept_pause{io};
  bool draining = false;

  // Guards open_sessions and serving; drained wakes Shutdown.
  std::mutex state_mutex;
  std::condition_variable drained;
  std::size_t open_sessions = 0;
  bool serving = false;

  void Accept();
  void OnAccepted(Socket socket);
  // Whether a new connection of this peer is within the session limits.
  bool Admits(const std::optional<PeerCredentials>& peer) const;
  static bool Counted(const std::optional<PeerCredentials>& peer) { return !peer || peer->uid != 0; }
  void StopAccepting();
  void SessionEnded(const std::shared_ptr<SessionBase>& session);
  // Runs fn on the event loop and waits for it (directly when the loop never started).
  void RunOnLoop(const std::function<void()>& fn);
};

struct Server::Impl : ServerCore {};

// One connection over a plain socket (Stream = Socket) or a TLS session (TlsStream).
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <class... StreamArgs>
  Session(ServerCore& server, std::optional<PeerCredentials> peer, StreamArgs&&... stream_args)
      : server_(server), socket_(std::forward<StreamArgs>(stream_args)...), timer_(server.io), peer_(peer) {}

  const std::optional<PeerCredentials>& peer() const override { return peer_; }

  void Start() override {
    remote_address_ = RemoteAddress(Lowest(), server_.unix_socket);
    // The first request's clock starts at acceptance, and for TLS covers the handshake.
    StartClocks();
    if constexpr (kTls) {
      Handshake();
    } else {
      AwaitRequest();
    }
  }

  void CloseIfIdle() override {
    if (phase_ == Phase::kIdle) Close();
  }

  void Close() override {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    if (cancel_request_) (*cancel_request_)();
    error_code ignored;
    Lowest().shutdown(Socket::shutdown_both, ignored);
    Lowest().close(ignored);
    timer_.cancel();
    server_.SessionEnded(shared_from_this());
  }

 private:
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;
  enum class Phase { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kLingering, kClosed };
  // What an idle TLS connection reads at once while it waits for the next request.
  static constexpr std::size_t kIdleReadBytes = 4096;

  Socket& Lowest() {
    if constexpr (kTls) {
      return socket_.next_layer();
    } else {
      return socket_;
    }
  }

  void Handshake() {
    phase_ = Phase::kHandshake;
    ArmTimer(header_deadline_);
    socket_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (self->phase_ == Phase::kClosed) return;
      if (ec) {
        self->Close();
        return;
      }
      self->AwaitRequest();
    });
  }

  void StartClocks() {
    header_deadline_ =
        std::min(After(server_.options.read_header_timeout), After(server_.options.read_timeout));
    read_deadline_ = After(server_.options.read_timeout);
  }

  void ArmTimer(SteadyTime deadline) {
    ++timer_generation_;
    if (deadline == kNever) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), generation = timer_generation_](error_code ec) {
      if (!ec && generation == self->timer_generation_) self->Close();
    });
  }

  void AwaitRequest() {
    phase_ = Phase::kIdle;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(server_.options.max_header_bytes, UINT32_MAX)));
    // The body's limit is the admission's, set once the head is read: a declared length
    // must not be refused before the route had its say.
    parser_->body_limit(boost::none);
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    if (requests_ == 0) {
      ArmTimer(header_deadline_);
    } else {
      const Duration idle = server_.options.idle_timeout > Duration::zero()
                                ? server_.options.idle_timeout
                                : server_.options.read_timeout;
      ArmTimer(After(idle));
    }
    if constexpr (kTls) {
      // The TLS layer may hold a later request already read from the socket, so readiness
      // of the socket says nothing: the connection reads its next bytes instead.
      socket_.async_read_some(buffer_.prepare(kIdleReadBytes),
                              [self = shared_from_this()](error_code ec, std::size_t n) {
                                if (self->phase_ != Phase::kIdle) return;
                                if (ec) {
                                  self->Close();
                                  return;
                                }
                                self->buffer_.commit(n);
                                self->ReadHeader();
                              });
    } else {
      socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (self->phase_ != Phase::kIdle) return;
        if (ec) {
          self->Close();
          return;
        }
        self->ReadHeader();
      });
    }
  }

  void ReadHeader() {
    // A later request's clock starts at its first byte.
    if (requests_ > 0) StartClocks();
    phase_ = Phase::kHeader;
    ArmTimer(header_deadline_);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      Refuse(ec);
      return;
    }
    ++requests_;
    const auto& header = parser_->get();
    keep_alive_ = header.keep_alive();
    head_ = header.method() == bhttp::verb::head;
    version_ = header.version();
    request_ = Head();
    Admission admission = server_.admit
                              ? server_.admit(request_)
                              : Admission{.max_body_bytes = server_.options.max_body_bytes};
    if (admission.refusal) {
      Answer(std::move(*admission.refusal));
      return;
    }
    too_large_ = std::move(admission.too_large);
    if (const auto declared = parser_->content_length();
        declared && *declared > admission.max_body_bytes) {
      RejectTooLarge();
      return;
    }
    parser_->body_limit(admission.max_body_bytes);
    if (bhttp::token_list(header[bhttp::field::expect]).exists("100-continue") &&
        !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->phase_ == Phase::kClosed) return;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    phase_ = Phase::kBody;
    ArmTimer(read_deadline_);
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      Refuse(ec);
      return;
    }
    Dispatch();
  }

  // Answers a request that cannot be read: too large, malformed; or just closes.
  void Refuse(error_code ec) {
    if (ec == bhttp::error::body_limit) {
      RejectTooLarge();
    } else if (ec == bhttp::error::header_limit) {
      Reject(PlainRefusal(431, "Request Header Fields Too Large"));
    } else if (IsParseError(ec) && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message) {
      Reject(PlainRefusal(400, "Bad Request"));
    } else {
      Close();
    }
  }

  void RejectTooLarge() {
    Response reply = too_large_ ? std::move(*too_large_)
                                : PlainRefusal(413, "Request Entity Too Large");
    too_large_.reset();
    Reject(std::move(reply));
  }

  // The request as read so far: everything but the body.
  Request Head() const {
    const auto& header = parser_->get();
    Request request;
    request.method = std::string(header.method_string());
    const std::string_view target = header.target();
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request.raw_query = std::string(target.substr(question + 1));
    for (const auto& field : header) {
      if (field.name() == bhttp::field::host) {
        if (request.host.empty()) request.host = std::string(field.value());
        continue;
      }
      request.headers.Add(field.name_string(), std::string(field.value()));
    }
    request.remote_address = remote_address_;
    request.peer = peer_;
    return request;
  }

  // Answers an admission's refusal: in place when the request has no body to skip, else
  // as a refusal that closes the connection, since the unread body is in the way.
  void Answer(Response reply) {
    if (parser_->is_done()) {
      phase_ = Phase::kHandling;
      ArmTimer(kNever);
      Reply(std::move(reply));
      return;
    }
    Reject(std::move(reply));
  }

  void Dispatch() {
    phase_ = Phase::kHandling;
    ArmTimer(kNever);
    Request request = std::move(request_);
    request.body = std::move(parser_->release().body());

    auto [ctx, cancel] = WithCancel(*server_.base);
    cancel_request_ = cancel;
    server_.workers->Submit(
        [self = shared_from_this(), ctx = std::move(ctx), cancel, request = std::move(request)]() {
          Response response;
          try {
            response = self->server_.handler(ctx, request);
          } catch (const std::exception&) {
            response = TextResponse(500, "500 Internal Server Error\n");
          }
          cancel();
          asio::post(self->server_.io, [self, response = std::move(response)]() mutable {
            self->Reply(std::move(response));
          });
        });
  }

  void Reply(Response response) {
    if (response.after_reply) {
      after_reply_ = std::move(response.after_reply);
      response.after_reply = nullptr;
    }
    if (phase_ == Phase::kClosed) {
      RunAfterReply();
      return;
    }
    cancel_request_.reset();
    phase_ = Phase::kWriting;
    const bool keep_alive = keep_alive_ && !server_.draining &&
                            !bhttp::token_list(response.headers.Get("Connection")).exists("close");
    reply_ = {};
    reply_.version(version_);
    reply_.result(static_cast<unsigned>(response.status));
    SetHeaders(response.headers);
    reply_.keep_alive(keep_alive);
    if (head_) {
      reply_.content_length(response.body.size());
    } else {
      reply_.body() = std::move(response.body);
      reply_.prepare_payload();
    }
    ArmTimer(After(server_.options.write_timeout));
    bhttp::async_write(socket_, reply_,
                       [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
                         self->RunAfterReply();
                         if (self->phase_ == Phase::kClosed) return;
                         if (ec || !keep_alive) {
                           self->Close();
                           return;
                         }
                         self->AwaitRequest();
                       });
  }

  // The reply's own headers; the transport's are set by the writer.
  void SetHeaders(const Headers& headers) {
    for (const auto& [name, value] : headers.fields()) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection")) {
        continue;
      }
      reply_.insert(name, value);
    }
  }

  void RunAfterReply() {
    if (!after_reply_) return;
    server_.workers->Submit(std::move(after_reply_));
    after_reply_ = nullptr;
  }

  static Response PlainRefusal(int status, std::string_view reason) {
    return TextResponse(status, fmt::format("{} {}\n", status, reason));
  }

  // Sends a refusal, then drains what the client still sends for a moment.
  void Reject(Response response) {
    phase_ = Phase::kWriting;
    reply_ = {};
    reply_.version(11);
    reply_.result(static_cast<unsigned>(response.status));
    SetHeaders(response.headers);
    reply_.keep_alive(false);
    reply_.body() = std::move(response.body);
    reply_.prepare_payload();
    ArmTimer(After(server_.options.write_timeout));
    bhttp::async_write(socket_, reply_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ == Phase::kClosed) return;
      if (ec) {
        self->Close();
        return;
      }
      self->Linger();
    });
  }

  void Linger() {
    phase_ = Phase::kLingering;
    error_code ignored;
    Lowest().shutdown(Socket::shutdown_send, ignored);
    ArmTimer(std::chrono::steady_clock::now() + kLingerTime);
    Drain();
  }

  void Drain() {
    Lowest().async_read_some(asio::buffer(drain_buffer_),
                             [self = shared_from_this()](error_code ec, std::size_t) {
                              if (self->phase_ == Phase::kClosed) return;
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->Drain();
                            });
  }

  ServerCore& server_;
  Stream socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  boost::beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The request being read, without its body until the body is read.
  Request request_;
  // The admission's reply to a body over its limit.
  std::optional<Response> too_large_;
  bhttp::response<bhttp::string_body> reply_;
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

void ServerCore::Accept() {
  acceptor.async_accept([this](error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      accept_pause.expires_after(kAcceptRetryPause);
      accept_pause.async_wait([this](error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    OnAccepted(std::move(socket));
    Accept();
  });
}

void ServerCore::OnAccepted(Socket socket) {
  std::optional<PeerCredentials> peer;
  if (unix_socket) {
    if (auto read = GetPeerCredentials(socket.native_handle())) peer = *read;
  }
  if (!Admits(peer)) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  if (Counted(peer)) {
    ++counted_sessions;
    if (peer) ++sessions_by_user[peer->uid];
  }
  std::shared_ptr<SessionBase> session;
  if (tls) {
    session = std::make_shared<Session<TlsStream>>(*this, peer, std::move(socket), *tls);
  } else {
    session = std::make_shared<Session<Socket>>(*this, peer, std::move(socket));
  }
  sessions.insert(session);
  {
    std::lock_guard lock(state_mutex);
    ++open_sessions;
  }
  session->Start();
}

bool ServerCore::Admits(const std::optional<PeerCredentials>& peer) const {
  if (!Counted(peer)) return true;
  if (options.max_sessions > 0 && counted_sessions >= options.max_sessions) return false;
  if (!peer || options.max_sessions_per_user == 0) return true;
  const auto held = sessions_by_user.find(peer->uid);
  return held == sessions_by_user.end() || held->second < options.max_sessions_per_user;
}

void ServerCore::StopAccepting() {
  if (!acceptor.is_open()) return;
  error_code ignored;
  accept_pause.cancel();
  acceptor.close(ignored);
  if (socket_file) {
    struct stat st {};
    if (lstat(address.c_str(), &st) == 0 && st.st_dev == socket_file->first &&
        st.st_ino == socket_file->second) {
      unlink(address.c_str());
    }
    socket_file.reset();
  }
}

void ServerCore::SessionEnded(const std::shared_ptr<SessionBase>& session) {
  if (const auto& peer = session->peer(); Counted(peer)) {
    --counted_sessions;
    if (peer) {
      const auto held = sessions_by_user.find(peer->uid);
      if (--held->second == 0) sessions_by_user.erase(held);
    }
  }
  sessions.erase(session);
  {
    std::lock_guard lock(state_mutex);
    --open_sessions;
  }
  drained.notify_all();
}

void ServerCore::RunOnLoop(const std::function<void()>& fn) {
  {
    std::lock_guard lock(state_mutex);
    if (!serving) {
      fn();
      return;
    }
  }
  std::promise<void> done;
  asio::post(io, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

// Splits "host:port", "[v6]:port" or ":port".
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

Error ListenError(std::string_view network, std::string_view address, std::string_view step,
                  int err) {
  return Errorf("listen {} {}: {}: {}", network, address, step, ErrnoError(err));
}

// Binds and listens on a fresh socket; returns the descriptor or the error.
Result<int> BindAndListen(std::string_view network, std::string_view shown, int family,
                          const sockaddr* addr, socklen_t size) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ListenError(network, shown, "socket", errno));
  if (family != AF_UNIX) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  if (bind(fd, addr, size) != 0) {
    const int err = errno;
    close(fd);
    return Fail(ListenError(network, shown, "bind", err));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return Fail(ListenError(network, shown, "listen", err));
  }
  return fd;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::ListenUnix(const std::string& path, ServerOptions options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail(ListenError("unix", path, "bind", EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  auto fd = BindAndListen("unix", path, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), size);
  if (!fd) return Fail(fd.error());

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->address = path;
  impl->unix_socket = true;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) impl->socket_file = std::pair{st.st_dev, st.st_ino};
  error_code ec;
  impl->acceptor.assign(Protocol(AF_UNIX, 0), *fd, ec);
  if (ec) {
    close(*fd);
    return Fail(Errorf("listen unix {}: {}", path, ec.message()));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>> Server::ListenTcp(const std::string& address,
                                                  ServerOptions options) {
  std::string host, port;
  if (!SplitAddress(address, host, port)) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", address, address));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return Fail(Errorf("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  auto fd = BindAndListen("tcp", address, found->ai_family, found->ai_addr, found->ai_addrlen);
  const int family = found->ai_family;
  freeaddrinfo(found);
  if (!fd) return Fail(fd.error());

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  error_code ec;
  impl->acceptor.assign(Protocol(family, IPPROTO_TCP), *fd, ec);
  if (ec) {
    close(*fd);
    return Fail(Errorf("listen tcp {}: {}", address, ec.message()));
  }
  const Protocol::endpoint local = impl->acceptor.local_endpoint(ec);
  if (ec) return Fail(Errorf("listen tcp {}: {}", address, ec.message()));
  impl->address = FormatInetAddress(local);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

namespace {

Result<void> LoadTlsIdentity(asio::ssl::context& tls, const TlsIdentity& identity) {
  if (identity.certificate_chain_der.empty()) return Fail(Error("no certificate"));
  error_code ec;
  tls.use_certificate(asio::buffer(identity.certificate_chain_der.front()), asio::ssl::context::asn1, ec);
  if (ec) return Fail(Errorf("certificate: {}", ec.message()));
  for (std::size_t i = 1; i < identity.certificate_chain_der.size(); ++i) {
    const std::string& der = identity.certificate_chain_der[i];
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    // The context owns a chain certificate it accepted.
    if (cert == nullptr || SSL_CTX_add_extra_chain_cert(tls.native_handle(), cert) != 1) {
      X509_free(cert);
      return Fail(Errorf("chain certificate {}: not usable", i));
    }
  }
  tls.use_private_key(asio::buffer(identity.private_key_der), asio::ssl::context::asn1, ec);
  if (ec) return Fail(Errorf("private key: {}", ec.message()));
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
    return Fail(Error("private key does not match the certificate"));
  }
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
    return Fail(Error("cannot require TLS 1.2"));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::ListenTls(const std::string& address, const TlsIdentity& identity,
                                                  ServerOptions options) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  if (auto loaded = LoadTlsIdentity(tls, identity); !loaded) {
    return Fail(Errorf("listen tls {}: {}", address, loaded.error().message()));
  }
  auto server = ListenTcp(address, options);
  if (!server) return server;
  (*server)->impl_->tls.emplace(std::move(tls));
  return server;
}

Server::~Server() {
  Close();
  // The loop goes first: a reply it finishes hands its after-reply work to the worker pool,
  // which must still exist then. Handlers still running post their replies to a stopped
  // loop, where they are dropped.
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
  impl_->workers.reset();
  impl_->sessions.clear();
}

void Server::Serve(const Context& base, Handler handler, Admitter admit) {
  Impl& impl = *impl_;
  impl.base = base;
  impl.handler = std::move(handler);
  impl.admit = std::move(admit);
  impl.workers = std::make_unique<WorkerPool>(impl.options.max_handler_threads);
  {
    std::lock_guard lock(impl.state_mutex);
    impl.serving = true;
  }
  impl.Accept();
  impl.loop = std::jthread([&impl] { impl.io.run(); });
}

std::string Server::Address() const { return impl_->address; }

Status Server::Shutdown(const Context& ctx) {
  Impl& impl = *impl_;
  impl.RunOnLoop([&impl] {
    impl.StopAccepting();
    impl.draining = true;
    const auto sessions = impl.sessions;
    for (const auto& session : sessions) session->CloseIfIdle();
  });
  {
    DoneRegistration wake = ctx.OnDone([&impl] {
      std::lock_guard lock(impl.state_mutex);
      impl.drained.notify_all();
    });
    std::unique_lock lock(impl.state_mutex);
    impl.drained.wait(lock, [&] { return impl.open_sessions == 0 || ctx.Done(); });
    if (impl.open_sessions == 0) return Ok();
  }
  Close();
  return Fail(*ctx.Err());
}

void Server::Close() {
  Impl& impl = *impl_;
  impl.RunOnLoop([&impl] {
    impl.StopAccepting();
    impl.draining = true;
    const auto sessions = impl.sessions;
    for (const auto& session : sessions) session->Close();
  });
}

Response JsonResponse(int status, std::string_view json) {
  Response response;
  response.status = status;
  response.headers.Set("Content-Type", "application/json");
  response.body.reserve(json.size() + 1);
  response.body.append(json);
  response.body.push_back('\n');
  return response;
}

Response TextResponse(int status, std::string text) {
  Response response;
  response.status = status;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

Response NotFoundResponse() {
  Response response = TextResponse(404, "404 page not found\n");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace trelm::base::http
