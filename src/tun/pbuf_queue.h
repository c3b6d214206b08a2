// Package-internal: what the stack delivered to a flow and the flow has not used yet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "tun/flow_memory.h"

extern "C" {
#include "lwip/pbuf.h"
}

namespace trelm::tun {

// The stack's own buffers as they were delivered, so what a flow holds counts against the
// stack's memory ceiling. One chain per delivery: a chain's length field is 16 bits, the
// window is larger. Touched only on the engine's thread; Clear frees what is left.
class PbufQueue {
 public:
  PbufQueue() = default;
  PbufQueue(const PbufQueue&) = delete;
  PbufQueue& operator=(const PbufQueue&) = delete;

  void Push(pbuf* chain) {
    chains_.push_back(chain);
    bytes_ += chain->tot_len;
  }

  bool empty() const { return chains_.empty(); }
  std::size_t Bytes() const { return bytes_; }
  auto begin() const { return chains_.begin(); }
  auto end() const { return chains_.end(); }

  // Copies up to `max` bytes from the front, leaving them queued.
  std::size_t CopyFront(std::uint8_t* out, std::size_t max) const {
    std::size_t done = 0;
    for (pbuf* chain : chains_) {
      if (done == max) break;
      const auto take = static_cast<u16_t>(std::min<std::size_t>(chain->tot_len, max - done));
      done += pbuf_copy_partial(chain, out + done, take, 0);
    }
    return done;
  }

  void Consume(std::size_t n) {
    n = std::min(n, bytes_);
    bytes_ -= n;
    while (n > 0) {
      pbuf* chain = chains_.front();
      if (n >= chain->tot_len) {
        n -= chain->tot_len;
        pbuf_free(chain);
        chains_.pop_front();
      } else {
        chains_.front() = pbuf_free_header(chain, static_cast<u16_t>(n));
        n = 0;
      }
    }
  }

  void Clear() {
    for (pbuf* chain : chains_) pbuf_free(chain);
    chains_.clear();
    bytes_ = 0;
  }

 private:
  std::deque<pbuf*, FlowAllocator<pbuf*>> chains_;
  std::size_t bytes_ = 0;
};

}  // namespace trelm::tun
