// Package-internal: the TCP relay's buffers, lent to a flow only while its bytes are in
// flight, so an idle flow holds none. A few are kept for the next flow until Release; the
// rest go back to the system at once. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace trelm::tun {

using RelayBuffer = std::unique_ptr<std::uint8_t[]>;

class RelayBufferPool {
 public:
  explicit RelayBufferPool(std::size_t buffer_size, std::size_t kept)
      : buffer_size_(buffer_size), kept_(kept) {}

  std::size_t buffer_size() const { return buffer_size_; }

  RelayBuffer Take() {
    if (free_.empty()) return RelayBuffer(new std::uint8_t[buffer_size_]);
    RelayBuffer buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }

  void Give(RelayBuffer buffer) {
    if (buffer && free_.size() < kept_) free_.push_back(std::move(buffer));
  }

  void Release() { free_.clear(); }

 private:
  std::size_t buffer_size_;
  std::size_t kept_;
  std::vector<RelayBuffer> free_;
};

}  // namespace trelm::tun
