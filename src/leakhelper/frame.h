// Reading what the capture device hands over: the records of one read, and each Ethernet
// frame turned into the few fields of an outbound packet.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "leakcheck/out_packet.h"

namespace trelm::leakhelper {

inline constexpr std::size_t kEtherHeaderLen = 14;
inline constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;

// Each frame of one read, in order. A record needs 20 bytes of header; one whose frame would
// run past the bytes read ends the walk.
void WalkRecords(std::span<const std::byte> read, const std::function<void(std::span<const std::byte>)>& frame);

// The packet of a frame this interface sent (its source is `hardware_address`) carrying IPv4
// or IPv6; nothing for any other frame.
std::optional<leakcheck::OutPacket> ParseFrame(std::span<const std::byte> frame, std::string_view hardware_address,
                                               std::chrono::nanoseconds since_start);

// The first question's name of a DNS message, lower case without its final dot; empty when
// the header or the question does not parse (or was cut off by the capture).
std::string FirstQuestion(std::span<const std::byte> message);

}  // namespace trelm::leakhelper
