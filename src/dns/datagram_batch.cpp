/*
 * Keeps the message headers for recvmmsg and sendmmsg permanently wired to the batch's own
 * buffers. A round is Receive, then Query and AddAnswer per datagram, then SendAnswers; replies
 * point at the stored sender addresses, so they must go out before the next Receive overwrites
 * those.
 */
#include "dns/datagram_batch.h"

#include <cerrno>
#include <utility>

namespace trelm::dns {
namespace {

msghdr OneBuffer(sockaddr_storage& peer, socklen_t peer_length, iovec& buffer) {
  return msghdr{.msg_name = &peer, .msg_namelen = peer_length, .msg_iov = &buffer, .msg_iovlen = 1,
                .msg_control = nullptr, .msg_controllen = 0, .msg_flags = 0};
}

}  // namespace

DatagramBatch::DatagramBatch() {
  // These pointers lead into the object itself, which is why it cannot be copied.
  for (std::size_t i = 0; i < kSize; ++i) {
    query_iov_[i] = iovec{.iov_base = buffers_[i].data(), .iov_len = kLongest};
    queries_[i].msg_hdr = OneBuffer(senders_[i], sizeof(sockaddr_storage), query_iov_[i]);
  }
}

int DatagramBatch::Receive(int sock) {
  // The kernel replaces msg_namelen with the sender's actual length, so the full room has to be
  // restored before each call.
  for (mmsghdr& query : queries_) query.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  answered_ = 0;
  return ::recvmmsg(sock, queries_.data(), kSize, MSG_DONTWAIT, nullptr);
}

std::span<const std::uint8_t> DatagramBatch::Query(std::size_t i) const {
  return std::span<const std::uint8_t>(buffers_[i]).first(queries_[i].msg_len);
}

void DatagramBatch::AddAnswer(std::size_t i, Bytes answer) {
  answers_[answered_] = std::move(answer);
  // The pointer is taken after the move, from the stored answer, which stays alive until its slot
  // is reused. There are kSize slots, so a batch takes at most 16 answers.
  answer_iov_[answered_] = iovec{.iov_base = answers_[answered_].data(), .iov_len = answers_[answered_].size()};
  replies_[answered_].msg_hdr = OneBuffer(senders_[i], SenderLength(i), answer_iov_[answered_]);
  ++answered_;
}

void DatagramBatch::SendAnswers(int sock) {
  for (std::size_t sent = 0; sent < answered_;) {
    const int n = ::sendmmsg(sock, replies_.data() + sent, static_cast<unsigned>(answered_ - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // With 5 answers, a return of 2 moves on to the third; an error there skips it and the next
    // call starts at the fourth. Always advancing by at least one ends the loop.
    sent += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
}

}  // namespace trelm::dns
