/*
 * Serves the datagrams of one UDP socket until told to stop. ListenUDP parses the address, binds
 * the socket, makes an eventfd and hands both to a UDPListener, whose constructor starts the
 * receiving thread. That thread polls both descriptors, takes batches off the socket and asks the
 * responder for an immediate answer; a query without one is copied and posted to the pool, where
 * Answer works it out and sends it through its own share of the socket. Close raises the eventfd,
 * joins the thread and gives up the listener's share.
 */
#include "dns/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "base/elastic_pool.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/system_error.h"
#include "base/thread.h"
#include "dns/datagram_batch.h"
#include "hostnet/socket_address.h"

namespace trelm::dns {
namespace {

// Queries answered at once, and waiting; past that a datagram is dropped and the client
// asks again.
constexpr std::size_t kAnswerThreads = 8;
// With 8 being answered and 256 waiting, at most 264 slow queries are held however many arrive.
constexpr std::size_t kWaitingQueries = 256;
// Batches taken after one wake before the stop signal is looked at again.
constexpr std::size_t kBatchesPerWake = 4;

// A descriptor shared by the serving task and the answer tasks; closed by the last one.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd() { ::close(fd_); }
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Datagram {
  Bytes bytes;
  sockaddr_storage sender{};
  socklen_t sender_length = 0;
};

void Send(int sock, std::span<const std::uint8_t> answer, const sockaddr_storage& to, socklen_t to_length) {
  // A lost answer is the client's to retry.
  (void)::sendto(sock, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 to_length);
}

// Runs on a pool thread, several at a time, while the receiving thread may be inside
// RespondAtOnce, so a Responder has to stand concurrent calls. An error from it sends nothing.
void Answer(const std::shared_ptr<SharedFd>& sock, Responder& responder, const Datagram& query) {
  auto answer = responder.Respond(query.bytes);
  if (answer) Send(sock->get(), *answer, query.sender, query.sender_length);
}

class UDPListener final : public PacketListener {
 public:
  UDPListener(std::shared_ptr<SharedFd> sock, int wake, std::shared_ptr<Responder> responder)
      : sock_(std::move(sock)), wake_(wake) {
    // Started in the body, once the members Serve uses exist. The thread keeps this, so the object
    // must stay at one address until Close has joined it.
    serving_ = base::Thread(base::ThreadName{"dns-listen"},
                            [this, responder = std::move(responder)] { Serve(responder); });
  }
  ~UDPListener() override { Close(); }

  std::string LocalAddr() const override {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    // Asks the kernel, which knows the port it picked for 0. Needs the listener's share of the
    // socket, so it has to come before Close.
    if (::getsockname(sock_->get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "";
    return hostnet::detail::SocketAddressText(storage);
  }

  void Close() override {
    if (!serving_.Joinable()) return;
    // An eventfd takes exactly 8 bytes. Nothing reads the count back, so it stays raised and a
    // stop written before the thread reaches poll is still seen.
    std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof(one));
    // Join comes first: Serve and ServeOne read sock_ without a lock.
    serving_.Join();
    sock_.reset();
  }

 private:
  void Serve(const std::shared_ptr<Responder>& responder) {
    const auto batch = std::make_unique<DatagramBatch>();
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{.fd = sock_->get(), .events = POLLIN},
                                pollfd{.fd = wake_.get(), .events = POLLIN}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (!ServeWaiting(responder, *batch)) return;
    }
  }

  // Takes the datagrams waiting, at most kBatchesPerWake batches so a stop is seen between
  // them. What the responder answers at once is answered on this thread, a batch's answers
  // sent together; only queries that wait on other servers go to the answer threads. False
  // when the socket failed.
  bool ServeWaiting(const std::shared_ptr<Responder>& responder, DatagramBatch& batch) {
    for (std::size_t round = 0; round < kBatchesPerWake; ++round) {
      const int taken = batch.Receive(sock_->get());
      // An interrupted or empty read is no failure and leads back to poll; other errors end
      // serving.
      if (taken < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i) ServeOne(responder, batch, i);
      batch.SendAnswers(sock_->get());
      // A short batch means the socket was drained, so another read is spared; poll reports
      // whatever comes later.
      if (static_cast<std::size_t>(taken) < DatagramBatch::kSize) return true;
    }
    return true;
  }

  void ServeOne(const std::shared_ptr<Responder>& responder, DatagramBatch& batch, std::size_t i) {
    const std::span<const std::uint8_t> bytes = batch.Query(i);
    // Three outcomes: an answer goes into the batch under the query's index, an error drops the
    // query without a reply, and no value at all means it has to wait and goes to the pool.
    if (auto answer = responder->RespondAtOnce(bytes)) {
      if (*answer) batch.AddAnswer(i, std::move(**answer));
      return;
    }
    // bytes points into the batch, which the next round fills again, while the task may run much
    // later; hence the copy. The task's copy of sock_ keeps the descriptor open past Close.
    Datagram query{.bytes = Bytes(bytes.begin(), bytes.end()),
                   .sender = batch.Sender(i),
                   .sender_length = batch.SenderLength(i)};
    (void)answering_.Post([sock = sock_, responder, query = std::move(query)] {
      Answer(sock, *responder, query);
    });
  }

  std::shared_ptr<SharedFd> sock_;
  SharedFd wake_;
  base::ElasticPool answering_{
      {.name = "dns-answer", .max_threads = kAnswerThreads, .max_waiting = kWaitingQueries}};
  base::Thread serving_;
};

base::Result<std::pair<base::IPAddr, std::uint16_t>> ParseListenAddress(std::string_view address) {
  auto split = base::SplitHostPort(address);
  if (!split) return base::Fail(split.error());
  auto ip = split->host.empty() ? base::Result<base::IPAddr>(base::IPAddr::IPv4Unspecified())
                                : base::ParseAddr(split->host);
  if (!ip) return base::Fail(ip.error());
  std::uint16_t port = 0;
  const char* end = split->port.data() + split->port.size();
  auto [ptr, ec] = std::from_chars(split->port.data(), end, port);
  // from_chars stops at the first character that is no digit, so 53x leaves ptr short of end,
  // while 65536 sets ec because it does not fit 16 bits.
  if (split->port.empty() || ec != std::errc() || ptr != end) {
    return base::Fail(base::Errorf("invalid port {}", split->port));
  }
  return std::pair{*ip, port};
}

base::Result<std::unique_ptr<PacketListener>> Listen(std::string_view address,
                                                     std::shared_ptr<Responder> responder) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return base::Fail(parsed.error());
  auto sockaddr = hostnet::detail::MakeSocketAddress(parsed->first, parsed->second);
  if (!sockaddr) return base::Fail(sockaddr.error());
  int fd = ::socket(sockaddr->family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("socket: {}", base::ErrnoError(errno)));
  auto sock = std::make_shared<SharedFd>(fd);
  if (::bind(fd, reinterpret_cast<const ::sockaddr*>(&sockaddr->storage), sockaddr->length) != 0) {
    return base::Fail(base::Errorf("bind: {}", base::ErrnoError(errno)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return base::Fail(base::Errorf("eventfd: {}", base::ErrnoError(errno)));
  return std::make_unique<UDPListener>(std::move(sock), wake, std::move(responder));
}

}  // namespace

base::Result<std::unique_ptr<PacketListener>> ListenUDP(std::string_view address,
                                                        std::shared_ptr<Responder> responder) {
  auto listener = Listen(address, std::move(responder));
  if (!listener) return base::Fail(base::Errorf("监听 DNS {}: {}", address, listener.error()));
  return listener;
}

}  // namespace trelm::dns
