#include "tun/udp_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/system_error.h"
#include "tun/engine.h"

namespace trelm::tun {
namespace {

// The bridge's end of the pair and the connection, shared by both pumps; the last pump to
// finish closes the descriptor.
struct Bridge {
  explicit Bridge(int fd, std::unique_ptr<hostnet::Conn> c) : end(fd), conn(std::move(c)) {}
  ~Bridge() { ::close(end); }
  // Wakes the other pump, whichever side it waits on.
  void Stop() {
    (void)conn->Close();
    ::shutdown(end, SHUT_RDWR);
  }
  int end;
  std::unique_ptr<hostnet::Conn> conn;
};

void EngineToConn(const std::shared_ptr<Bridge>& bridge) {
  std::array<std::byte, kUdpBufferSize> buffer;
  for (;;) {
    const ssize_t got = ::recv(bridge->end, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!bridge->conn->Write(std::span(buffer.data(), static_cast<std::size_t>(got)))) break;
  }
  bridge->Stop();
}

void ConnToEngine(const std::shared_ptr<Bridge>& bridge) {
  std::array<std::byte, kUdpBufferSize> buffer;
  for (;;) {
    auto got = bridge->conn->Read(buffer);
    if (!got) break;
    // An empty packet on the pair reads as its end on the engine's side.
    if (*got == 0) continue;
    if (::send(bridge->end, buffer.data(), *got, MSG_NOSIGNAL) < 0 && errno != ENOBUFS) break;
  }
  bridge->Stop();
}

}  // namespace

base::Result<int> BridgeDatagrams(std::unique_ptr<hostnet::Conn> conn) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    const int err = errno;
    (void)conn->Close();
    return base::Fail(base::Wrap(base::ErrnoError(err), "socketpair"));
  }
  auto bridge = std::make_shared<Bridge>(ends[1], std::move(conn));
  std::thread([bridge] { EngineToConn(bridge); }).detach();
  std::thread([bridge] { ConnToEngine(bridge); }).detach();
  return ends[0];
}

}  // namespace trelm::tun
