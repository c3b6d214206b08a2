// Random user identifiers of a server's VLESS users.
#pragma once

#include <string>

namespace trelm::srvgen {

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string uuidV4();

}  // namespace trelm::srvgen
