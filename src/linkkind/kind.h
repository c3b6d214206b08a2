// The transport kind of a share link, read from its scheme prefix.
#pragma once

#include <string>
#include <string_view>

namespace trelm::linkkind {

inline constexpr std::string_view kReality = "reality";
inline constexpr std::string_view kHysteria2 = "hysteria2";
inline constexpr std::string_view kTrojan = "trojan";
inline constexpr std::string_view kShadowsocks = "shadowsocks";
inline constexpr std::string_view kVmess = "vmess";
inline constexpr std::string_view kBrook = "brook";

// The kind of the first scheme prefix the link starts with (byte-wise, case-sensitive,
// untrimmed); "brook" when none matches.
std::string Kind(std::string_view link);

// Whether a kind's server can be probed over TCP; false for "hysteria2" (QUIC) and
// for words that are not kinds.
bool AnswersTCP(std::string_view kind);

// A link of a known scheme, or one starting with "brook://".
bool IsClientLink(std::string_view link);

}  // namespace trelm::linkkind
