/*
 * Talks to the kernel's routing tables over a netlink socket, building requests and reading the
 * answers. A Message grows from its netlink header through the family header to the attributes,
 * and Send has it fill in its length and a fresh sequence number. Receive reads datagrams, splits
 * them into records and passes on those with the current sequence number, until the callback
 * Change or Dump gave it says stop. Record payloads, and the spans Attributes cuts from them,
 * point into Receive's buffer, so a callback must copy what it wants to keep. One socket handles
 * one request at a time.
 */
#include "rtnetlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelm::standin::rtnl {
namespace {

// The kernel answers at once; a socket that stays silent this long is broken.
constexpr int kAnswerSeconds = 10;

// Rounds up to netlink's 4-byte boundary: for 10, 13 with its two low bits cleared is 12, while 12
// stays 12.
constexpr std::size_t Align(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

base::Error SocketError(std::string_view what, int error) {
  return base::Errorf("netlink {}: {}", what, std::strerror(error));
}

// Copies the bytes out, so the source needs no particular alignment. Input shorter than T leaves
// the rest zero; T must be trivially copyable.
template <typename T>
T Read(std::span<const std::byte> bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
  return value;
}

// The reason of an error acknowledgement: the kernel's extended message when it sent one.
std::string Reason(const Record& record, int error) {
  if ((record.flags & NLM_F_ACK_TLVS) != 0 && record.payload.size() >= sizeof(nlmsgerr)) {
    const auto request = Read<nlmsghdr>(record.payload.subspan(offsetof(nlmsgerr, msg)));
    std::size_t skip = sizeof(nlmsgerr);
    // An uncapped acknowledgement echoes the whole request, so the attributes begin after the
    // request's body. nlmsgerr already includes the echoed header, which is why only the length
    // beyond that header is added.
    if ((record.flags & NLM_F_CAPPED) == 0 && request.nlmsg_len >= sizeof(nlmsghdr)) {
      skip += Align(request.nlmsg_len - sizeof(nlmsghdr));
    }
    if (skip <= record.payload.size()) {
      const auto tlvs = Attributes(record.payload.subspan(skip), 0, NLMSGERR_ATTR_MSG);
      if (!tlvs[NLMSGERR_ATTR_MSG].empty()) return String(tlvs[NLMSGERR_ATTR_MSG]);
    }
  }
  return std::strerror(error);
}

}  // namespace

// The header has to come first, because Finish later writes the length and sequence number at the
// start of the buffer.
Message::Message(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  Append(&header, sizeof header);
}

// Pads with zero bytes to the boundary, so whatever is added next starts aligned.
void Message::Append(const void* data, std::size_t size) {
  const auto* from = static_cast<const std::byte*>(data);
  bytes_.insert(bytes_.end(), from, from + size);
  bytes_.resize(Align(bytes_.size()));
}

void Message::Attribute(std::uint16_t type, const void* data, std::size_t size) {
  rtattr attribute{};
  // The recorded length leaves out the padding, though the buffer includes it: "utun7" with its
  // NUL is 6 bytes, so rta_len is 4 + 6 = 10 and the attribute takes up 12.
  attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  attribute.rta_type = type;
  const std::size_t at = bytes_.size();
  bytes_.resize(at + Align(attribute.rta_len));
  std::memcpy(bytes_.data() + at, &attribute, sizeof attribute);
  std::memcpy(bytes_.data() + at + RTA_LENGTH(0), data, size);
}

void Message::AttributeU32(std::uint16_t type, std::uint32_t value) {
  Attribute(type, &value, sizeof value);
}

void Message::AttributeString(std::uint16_t type, std::string_view value) {
  std::string text(value);
  Attribute(type, text.c_str(), text.size() + 1);
}

// The returned span views the message's own bytes, so the message must stay alive and unchanged
// until it has been sent.
std::span<const std::byte> Message::Finish(std::uint32_t sequence) {
  auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
  header->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  header->nlmsg_seq = sequence;
  return bytes_;
}

std::vector<std::span<const std::byte>> Attributes(std::span<const std::byte> payload,
                                                   std::size_t header_size,
                                                   std::uint16_t max_type) {
  // One slot for each type from 0 to max_type, so a caller can index any type up to the limit
  // without a size check. If a type occurs twice, the later value stays.
  std::vector<std::span<const std::byte>> found(max_type + 1u);
  if (payload.size() < header_size) return found;
  auto rest = payload.subspan(Align(header_size) <= payload.size() ? Align(header_size)
                                                                   : payload.size());
  while (rest.size() >= sizeof(rtattr)) {
    const auto attribute = Read<rtattr>(rest);
    // A length too small for its own header, or larger than what is left, ends the walk; the
    // attributes found before it are kept. The lower bound also ensures that each turn moves
    // forward.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > rest.size()) break;
    // The top bits of the type are flags, such as the one for nested attributes, and would
    // otherwise push the type past max_type.
    const std::uint16_t type = attribute.rta_type & NLA_TYPE_MASK;
    if (type <= max_type) {
      found[type] = rest.subspan(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    }
    // The last attribute may come without its padding, so the step is limited to the bytes that
    // remain.
    rest = rest.subspan(std::min<std::size_t>(Align(attribute.rta_len), rest.size()));
  }
  return found;
}

std::vector<std::span<const std::byte>> Nested(std::span<const std::byte> value,
                                               std::uint16_t max_type) {
  return Attributes(value, 0, max_type);
}

std::uint32_t U32(std::span<const std::byte> value) { return Read<std::uint32_t>(value); }

// A value without a NUL is taken at its full length, so reading stops at the end of the span.
std::string String(std::span<const std::byte> value) {
  const auto* text = reinterpret_cast<const char*>(value.data());
  return std::string(text, strnlen(text, value.size()));
}

base::Result<Socket> Socket::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(SocketError("socket", errno));
  // Takes ownership of the descriptor right away, so a failed bind below still closes it.
  Socket socket(fd);
  // The kernel's own wording of a refusal, without the request echoed back; dumps filtered
  // by the kernel. Older kernels lack some: they then answer as before.
  const int on = 1;
  for (int option : {NETLINK_EXT_ACK, NETLINK_CAP_ACK, NETLINK_GET_STRICT_CHK}) {
    (void)::setsockopt(fd, SOL_NETLINK, option, &on, sizeof on);
  }
  // Makes a blocking receive give up with EAGAIN after this time, which Receive reports as a
  // timeout.
  const timeval limit{.tv_sec = kAnswerSeconds, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The port id is left at 0, which lets the kernel assign a unique one.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return base::Fail(SocketError("bind", errno));
  }
  return socket;
}

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs to
// the new object.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), sequence_(other.sequence_) {
  other.fd_ = -1;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Raises the sequence number before sending, so from here on Receive ignores leftovers of earlier
// requests. An interrupted send is repeated with the same bytes, and a partial one is reported as
// EMSGSIZE.
base::Status Socket::Send(Message& message) {
  const auto bytes = message.Finish(++sequence_);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent == static_cast<ssize_t>(bytes.size())) return base::Ok();
    if (sent < 0 && errno == EINTR) continue;
    return base::Fail(SocketError("send", sent < 0 ? errno : EMSGSIZE));
  }
}

base::Status Socket::Receive(const std::function<bool(const Record&)>& each) {
  // Grown to what waits, and only then: a change's acknowledgement is a few dozen bytes, and
  // the stand-in starts afresh for every route command, so untouched pages are time saved.
  std::vector<std::byte> buffer;
  for (;;) {
    // Sized first, so no record of a long dump is ever cut.
    const ssize_t waiting = ::recv(fd_, buffer.data(), 0, MSG_PEEK | MSG_TRUNC);
    if (waiting < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SocketError("receive", errno == EAGAIN ? ETIMEDOUT : errno));
    }
    // The buffer only grows, so later datagrams that fit reuse it, overwriting the bytes earlier
    // records pointed to.
    if (static_cast<std::size_t>(waiting) > buffer.size()) buffer.resize(waiting);
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SocketError("receive", errno));
    }
    std::span<const std::byte> rest(buffer.data(), static_cast<std::size_t>(got));
    while (rest.size() >= sizeof(nlmsghdr)) {
      const auto header = Read<nlmsghdr>(rest);
      // A record must hold at least its header and end within the datagram; otherwise the rest of
      // this datagram is dropped and the next one is awaited.
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > rest.size()) break;
      const Record record{.type = header.nlmsg_type,
                          .flags = header.nlmsg_flags,
                          .payload = rest.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN)};
      rest = rest.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), rest.size()));
      // Answers to an earlier request that was given up on are not this one's.
      if (header.nlmsg_seq != sequence_) continue;
      if (!each(record)) return base::Ok();
    }
  }
}

// The message needs NLM_F_ACK among its flags: without it the kernel stays silent on success, and
// the wait would end in a timeout.
base::Result<Answer> Socket::Change(Message message) {
  if (auto sent = Send(message); !sent) return base::Fail(sent.error());
  Answer answer;
  bool answered = false;
  auto received = Receive([&](const Record& record) {
    if (record.type != NLMSG_ERROR) return true;
    // The kernel sends errno values negated and uses the same record type for success, with 0. A
    // route that already exists arrives as -EEXIST and becomes EEXIST here.
    const int error = -Read<nlmsgerr>(record.payload).error;
    answer = {.error = error, .reason = error == 0 ? std::string() : Reason(record, error)};
    answered = true;
    return false;
  });
  if (!received) return base::Fail(received.error());
  if (!answered) return base::Fail(base::Error("netlink receive: no acknowledgement"));
  return answer;
}

// A dump ends with NLMSG_DONE, or with NLMSG_ERROR if the kernel refuses it. Records already
// handed to `each` aren't taken back when an error follows, so a caller should use what it
// collected only if the status is good.
base::Status Socket::Dump(Message message, const std::function<void(const Record&)>& each) {
  if (auto sent = Send(message); !sent) return sent;
  int error = 0;
  std::string reason;
  auto received = Receive([&](const Record& record) {
    if (record.type == NLMSG_DONE) {
      // The closing record can carry a negated errno for a dump that broke off midway; 0 means it
      // ran to its end.
      error = -Read<int>(record.payload);
      if (error != 0) reason = std::strerror(error);
      return false;
    }
    if (record.type == NLMSG_ERROR) {
      error = -Read<nlmsgerr>(record.payload).error;
      if (error != 0) reason = Reason(record, error);
      return false;
    }
    each(record);
    return true;
  });
  if (!received) return received;
  if (error > 0) return base::Fail(base::Errorf("netlink dump: {}", reason));
  return base::Ok();
}

}  // namespace trelm::standin::rtnl
