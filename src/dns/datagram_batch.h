// The DNS listener's receiving thread takes waiting queries in batches (recvmmsg) and sends
// the answers it made at once together (sendmmsg): a system resolver asks A and AAAA at the
// same moment, and a burst costs a call per batch rather than two per query.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dns/message.h"

namespace trelm::dns {

// Room for one batch: the datagrams taken and the answers made, each answer sent back to its
// own query's sender. Owned by one thread.
class DatagramBatch {
 public:
  static constexpr std::size_t kSize = 16;
  // The longest datagram taken whole; a longer one is cut, as a single read cuts it.
  static constexpr std::size_t kLongest = 4096;

  DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Takes what waits, dropping the answers of the last batch: how many datagrams, or -1
  // with errno set (EAGAIN when none waits).
  int Receive(int sock);
  std::span<const std::uint8_t> Query(std::size_t i) const;
  const sockaddr_storage& Sender(std::size_t i) const { return senders_[i]; }
  socklen_t SenderLength(std::size_t i) const { return queries_[i].msg_hdr.msg_namelen; }

  // The answer to the batch's query `i`, to go to its sender.
  void AddAnswer(std::size_t i, Bytes answer);
  // A lost answer is the client's to retry: one the socket refuses is skipped.
  void SendAnswers(int sock);

 private:
  std::array<std::array<std::uint8_t, kLongest>, kSize> buffers_;
  std::array<sockaddr_storage, kSize> senders_{};
  std::array<iovec, kSize> query_iov_{};
  std::array<mmsghdr, kSize> queries_{};
  std::array<Bytes, kSize> answers_;
  std::array<iovec, kSize> answer_iov_{};
  std::array<mmsghdr, kSize> replies_{};
  std::size_t answered_ = 0;
};

}  // namespace trelm::dns
