// The code handed to a phone that should learn a server's main and UDP links at once.
#pragma once

#include <string>
#include <string_view>

namespace trelm::trelmlink {

// The bare hysteria2 link of udp (a code unwrapped), or the empty text.
std::string PhoneUDP(std::string_view udp);

// A two-link code of a REALITY main link and a hysteria2 UDP link; main unchanged
// otherwise.
std::string PhoneBundle(std::string_view main, std::string_view udp);

}  // namespace trelm::trelmlink
