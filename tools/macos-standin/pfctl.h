// pfctl over nftables: an anchor is an nftables table of ours, the reset ruleset is
// translated into rules on the output hook that reject the matching traffic of non-root
// sockets, and the reference-counted enable hands out tokens kept in a small registry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::standin {

// The nftables table (family inet) that holds an anchor's rules and tables.
std::string AnchorTable(std::string_view anchor);

// A macOS interface's IPv4 addresses ("192.0.2.1"), read from Linux.
using DeviceAddresses = std::function<std::vector<std::string>(std::string_view device)>;

// The nft script that replaces the anchor's table with the translation of `rules`. Accepted
// lines: "table <name> persist { prefixes }" (IPv4 and IPv6 mixed, as pf allows) and "block return-rst|return-icmp out quick on
// <dev> inet proto tcp|udp from (<dev>) to !<name> user != root"; blank lines are skipped.
// Anything else fails with "stdin:<line>: syntax error".
base::Result<std::string> TranslatePfRules(std::string_view anchor, std::string_view rules,
                                           const DeviceAddresses& addresses);

// pfctl's argument forms used by the product: "-E", "-X <token>", "-a <anchor> -f -" (rules
// on standard input), "-a <anchor> -F rules|Tables", "-a <anchor> -s rules".
int Pfctl(const std::vector<std::string>& args);

}  // namespace trelm::standin
