// The resources the program carries: the sing-box and brook executables and the two
// mainland-China lists. A build that was given none of a resource carries it empty.
#pragma once

#include <string_view>

namespace trelm::embedded {

// The carried sing-box executable. A build that carries it gzip-compressed inflates it once,
// on the first call (concurrent first calls are safe); a blob that does not inflate stops
// the program with "embedded sing-box is not valid gzip: <reason>".
std::string_view Singbox();
// The carried versions without surrounding white space.
std::string_view SingboxVersion();
std::string_view Brook();
std::string_view BrookVersion();
// One mainland-China domain a line; one mainland-China IPv4 prefix a line.
std::string_view ChinaDomainList();
std::string_view ChinaCIDR4List();

}  // namespace trelm::embedded
