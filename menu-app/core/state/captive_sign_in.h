// The sign-in page of a network that holds traffic until the user signs in: asked for at the
// network's own gateway, over plain HTTP, only when the gateway is a private IPv4 address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelm::menu {

// The address "http://<gateway>/" from the output of "route -n get default", or none.
std::optional<std::string> wifiSignInURL(std::string_view routeOutput);

// Four dot-separated decimal parts of at most three digits, 0 to 255, inside 10/8,
// 100.64/10, 169.254/16, 172.16/12 or 192.168/16.
bool isPrivateIPv4(std::string_view text);

}  // namespace trelm::menu
