// The macOS routing socket's messages, decoded far enough to tell which kinds a read holds:
// each message starts with its length (u16, host order), its version and its type, and the
// next one follows at that length. Only the kind matters to the observer: flags, addresses and
// interface indexes are not looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trelm::guardian::underlay {

inline constexpr std::uint8_t kRTMVersion = 5;

// Message types.
inline constexpr std::uint8_t kRTMAdd = 0x1;
inline constexpr std::uint8_t kRTMDelete = 0x2;
inline constexpr std::uint8_t kRTMChange = 0x3;
inline constexpr std::uint8_t kRTMGet = 0x4;
inline constexpr std::uint8_t kRTMLosing = 0x5;
inline constexpr std::uint8_t kRTMRedirect = 0x6;
inline constexpr std::uint8_t kRTMMiss = 0x7;
inline constexpr std::uint8_t kRTMLock = 0x8;
inline constexpr std::uint8_t kRTMResolve = 0xb;
inline constexpr std::uint8_t kRTMNewAddr = 0xc;
inline constexpr std::uint8_t kRTMDelAddr = 0xd;
inline constexpr std::uint8_t kRTMIfInfo = 0xe;
inline constexpr std::uint8_t kRTMNewMAddr = 0xf;
inline constexpr std::uint8_t kRTMDelMAddr = 0x10;
inline constexpr std::uint8_t kRTMIfInfo2 = 0x12;
inline constexpr std::uint8_t kRTMNewMAddr2 = 0x13;
inline constexpr std::uint8_t kRTMGet2 = 0x14;

// Header sizes of each kind: route, interface, interface address, multicast address and
// their second forms.
inline constexpr std::size_t kRtMsghdrSize = 92;
inline constexpr std::size_t kIfMsghdrSize = 112;
inline constexpr std::size_t kIfaMsghdrSize = 20;
inline constexpr std::size_t kIfmaMsghdrSize = 16;
inline constexpr std::size_t kIfMsghdr2Size = 160;
inline constexpr std::size_t kIfmaMsghdr2Size = 20;

// The types of the messages decoded from one read, in order. Decoding stops at the first
// message that is cut short or shorter than its kind's header; messages of another version
// and of unknown types are passed over.
std::vector<std::uint8_t> DecodeDarwinRouteMessages(std::span<const std::byte> bytes);

// True when a decoded message announces an interface change, an interface address added or
// removed, or a route added, deleted, changed, losing or redirected.
bool RelevantDarwinRouteEvent(std::span<const std::byte> bytes);

}  // namespace trelm::guardian::underlay
