// The sync store's address on every proxy server: loopback only, so it is reached from the
// server itself and through a tunnel that ends there. Clients and the store use one value.
#pragma once

#include <string>

namespace trelm::policysync {

inline constexpr int StorePort = 51781;

// "127.0.0.1:51781", formed once.
const std::string& StoreAddr();

}  // namespace trelm::policysync
