// The far side of the benchmark rig, in the relay's namespace: a bulk sink, a bulk source,
// an echo server that also holds connections open, and a DNS answerer. Each runs on one
// thread of its own until the object goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace trelm::bench {

inline constexpr std::uint16_t kSinkPort = 5001;
inline constexpr std::uint16_t kSourcePort = 5002;
inline constexpr std::uint16_t kEchoPort = 5003;
inline constexpr std::uint16_t kDnsPort = 53;

class Peers {
 public:
  // Binds every server on `address` with sockets created by `make_socket` (which opens
  // them in the right namespace).
  static base::Result<std::unique_ptr<Peers>> Start(
      const std::string& address, const std::function<int(int type)>& make_socket);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Connections the echo server holds open right now.
  int echo_open() const { return echo_open_.load(); }

 private:
  Peers() = default;
  void Sink(int listener);
  void Source(int listener);
  void Echo(int listener);
  void Dns(int socket);

  std::atomic<bool> stop_{false};
  std::atomic<int> echo_open_{0};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace trelm::bench
