// A link of the engine tests' own: the application's packets are made here and handed to
// the stack on the loop thread, and what the engine sends is kept in order, its headers
// read.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "tun/device_endpoint.h"

namespace trelm::tun::test_link {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPush = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint16_t kAppPort = 40000;
inline constexpr std::uint16_t kServerPort = 7;

// A packet the engine sent: its protocol, the TCP header's fields of a segment, the type and
// code of an ICMP message.
struct Segment {
  std::uint8_t protocol = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  // As sent: the scale the handshake agreed on is the reader's.
  std::uint16_t window = 0;
  std::size_t length = 0;
  std::uint8_t icmp_type = 0;
  std::uint8_t icmp_code = 0;
};

inline std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return ntohl(value);
}

inline void Put32(std::uint8_t* at, std::uint32_t value) {
  value = htonl(value);
  std::memcpy(at, &value, 4);
}

// An IPv4 header from the application (10.0.0.2) to the server (10.0.0.9) in front of
// `transport` bytes; checksums stay empty, as the engine checks none.
inline Bytes AppPacket(std::uint8_t protocol, std::size_t transport) {
  Bytes packet(20 + transport, 0);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[8] = 64;
  packet[9] = protocol;
  const std::uint8_t addresses[] = {10, 0, 0, 2, 10, 0, 0, 9};
  std::memcpy(&packet[12], addresses, sizeof addresses);
  return packet;
}

// A TCP segment from the application's port to the server's.
inline Bytes AppSegment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                        const Bytes& payload = {}) {
  Bytes packet = AppPacket(kProtocolTcp, 20 + payload.size());
  std::uint8_t* tcp = &packet[20];
  tcp[0] = kAppPort >> 8;
  tcp[1] = kAppPort & 0xff;
  tcp[2] = kServerPort >> 8;
  tcp[3] = kServerPort & 0xff;
  Put32(tcp + 4, seq);
  Put32(tcp + 8, ack);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  tcp[14] = 0xff;
  tcp[15] = 0xff;
  std::copy(payload.begin(), payload.end(), packet.begin() + 40);
  return packet;
}

// The application's SYN offering window scaling (so that the engine's window may pass 64 KiB),
// with the application's own windows scaled by `shift`.
inline Bytes AppSynWithWindowScale(std::uint32_t seq, std::uint8_t shift) {
  const Bytes plain = AppSegment(kSyn, seq, 0);
  Bytes packet(plain.begin(), plain.begin() + 40);
  const std::uint8_t option[] = {1, 3, 3, shift};  // a no-op for alignment, then the scale
  packet.insert(packet.end(), std::begin(option), std::end(option));
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[20 + 12] = 6 << 4;
  return packet;
}

inline Segment Parse(const Bytes& packet) {
  const std::size_t ip = (packet[0] & 0x0f) * 4u;
  const std::uint8_t* header = &packet[ip];
  Segment segment{.protocol = packet[9]};
  if (segment.protocol == kProtocolIcmp) {
    segment.icmp_type = header[0];
    segment.icmp_code = header[1];
  } else if (segment.protocol == kProtocolTcp) {
    const std::size_t length = (header[12] >> 4) * 4u;
    segment.flags = header[13];
    segment.seq = Get32(header + 4);
    segment.ack = Get32(header + 8);
    segment.window = static_cast<std::uint16_t>(header[14] << 8 | header[15]);
    segment.length = packet.size() - ip - length;
  }
  return segment;
}

class RecordingLink final : public LinkEndpoint {
 public:
  std::uint32_t MTU() const override { return 1500; }
  bool Offloaded() const override { return false; }
  EventLoop& loop() override { return loop_; }
  void Attach(InboundHandler deliver) override { deliver_ = std::move(deliver); }
  using LinkEndpoint::WritePacket;
  bool WritePacket(platform::FramePieces packet) override {
    Bytes whole;
    for (const auto& piece : packet) whole.insert(whole.end(), piece.begin(), piece.end());
    std::lock_guard lock(mu_);
    sent_.push_back(Parse(whole));
    changed_.notify_all();
    return true;
  }

  // The packets the engine sent while the stack took `packet`.
  std::vector<Segment> Deliver(const Bytes& packet) {
    std::vector<Segment> answered;
    loop_.Run([&] {
      const std::size_t before = Sent();
      deliver_(packet, NetworkProtocol::kIPv4);
      std::lock_guard lock(mu_);
      answered.assign(sent_.begin() + static_cast<std::ptrdiff_t>(before), sent_.end());
    });
    return answered;
  }

  // The first packet sent from the index `from` on that `wanted` accepts.
  template <typename Wanted>
  std::optional<Segment> Await(std::size_t from, Wanted wanted,
                               std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    std::optional<Segment> found;
    changed_.wait_for(lock, within, [&] {
      for (std::size_t i = from; i < sent_.size(); ++i) {
        if (wanted(sent_[i])) {
          found = sent_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t Sent() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  EventLoop loop_;
  InboundHandler deliver_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Segment> sent_;
};

// Opens a flow as an application does: the handshake and one byte up. `app_seq` is the
// application's next sequence number, before and after; gives the engine's, or none when
// the engine did not answer the SYN with one SYN-ACK.
inline std::optional<std::uint32_t> OpenFlow(RecordingLink& link, std::uint32_t& app_seq) {
  const auto syn_ack = link.Deliver(AppSegment(kSyn, app_seq - 1, 0));
  if (syn_ack.size() != 1 || syn_ack[0].flags != (kSyn | kAck)) return std::nullopt;
  const std::uint32_t engine_seq = syn_ack[0].seq + 1;
  link.Deliver(AppSegment(kAck, app_seq, engine_seq));
  link.Deliver(AppSegment(kPush | kAck, app_seq, engine_seq, {'p'}));
  app_seq += 1;
  return engine_seq;
}

}  // namespace trelm::tun::test_link
