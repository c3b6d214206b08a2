/*
 * Closes a descriptor still held when an Upstream dies or is overwritten.
 */
#include "tun/upstream.h"

#include <unistd.h>

namespace trelm::tun {

Upstream::~Upstream() {
  if (fd_ >= 0) ::close(fd_);
}

Upstream& Upstream::operator=(Upstream&& other) noexcept {
  // A self-move would otherwise close the descriptor it keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    hooks_ = std::move(other.hooks_);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

}  // namespace trelm::tun
