/*
 * Turns the words of a route command into a RouteRequest, or into a refusal that carries its
 * message and exit code; it prints nothing and leaves the system alone. Leading flags come first,
 * then the verb, then modifiers and plain words in any order. The destination is resolved only
 * after all words are read, because a family, -net, -host or mask given later changes its meaning.
 * The mask, the host rule and the gateway check then follow in that order, each relying on the one
 * before.
 */
#include "route_args.h"

#include <charconv>
#include <optional>

#include "base/strings.h"

namespace trelm::standin {
namespace {

std::unexpected<RouteArgsError> Usage() { return std::unexpected(RouteArgsError{kRouteUsage}); }

// Also used for a bad mask, gateway or hop count; the text is repeated as it was typed.
std::unexpected<RouteArgsError> BadAddress(std::string_view text) {
  return std::unexpected(
      RouteArgsError{fmt::format("route: bad address: {}", text), kExitNoHost});
}

// An IPv4 network written short, as route accepts it: "10" or "10.99" is 10.0.0.0 and
// 10.99.0.0.
std::optional<IpAddress> ParseShortInetNetwork(std::string_view text) {
  const auto parts = base::Split(text, ".");
  if (parts.size() > 4) return std::nullopt;
  IpAddress ip;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    int value = -1;
    const auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), value);
    // The whole piece has to be a number from 0 to 255, so "10a", an empty piece and "256" are
    // refused. The test for negatives is needed because from_chars accepts a minus sign.
    if (ec != std::errc() || end != parts[i].data() + parts[i].size() || value < 0 ||
        value > 255) {
      return std::nullopt;
    }
    ip.bytes[i] = static_cast<std::uint8_t>(value);
  }
  return ip;
}

// A network without a length: up to its last non-zero octet.
int ImpliedInetLength(const IpAddress& ip) {
  for (int i = 3; i >= 0; --i) {
    if (ip.bytes[i] != 0) return (i + 1) * 8;
  }
  return 0;
}

// Tries the full address forms first and the short IPv4 form only when they fail. The family must
// be settled by then, since an address of the other one is refused.
std::optional<IpPrefix> ParseDestination(const std::string& text, bool ipv6, bool net,
                                         bool explicit_host) {
  if (text == "default") return ParseIpPrefix(text, ipv6);
  if (auto prefix = ParseIpPrefix(text, ipv6)) {
    if (prefix->address.ipv6 != ipv6) return std::nullopt;
    // A plain address named with -net is a network of its natural size.
    if (net && !explicit_host && text.find('/') == std::string::npos && !ipv6) {
      return MakePrefix(prefix->address, ImpliedInetLength(prefix->address));
    }
    return prefix;
  }
  if (ipv6) return std::nullopt;
  const auto slash = text.find('/');
  const auto network = ParseShortInetNetwork(std::string_view(text).substr(0, slash));
  if (!network) return std::nullopt;
  int length = ImpliedInetLength(*network);
  if (slash != std::string::npos) {
    const auto full = ParseIpPrefix("0.0.0.0" + text.substr(slash), false);
    if (!full) return std::nullopt;
    length = full->length;
  }
  return MakePrefix(*network, length);
}

}  // namespace

std::expected<RouteRequest, RouteArgsError> ParseRouteArgs(const std::vector<std::string>& args) {
  RouteRequest request;
  std::size_t at = 0;
  // Flags may be grouped, as in "-nq". Only q has an effect; n, d, t and v are accepted and
  // dropped.
  for (; at < args.size() && args[at].size() > 1 && args[at][0] == '-'; ++at) {
    for (char flag : std::string_view(args[at]).substr(1)) {
      if (flag == 'q') request.quiet = true;
      else if (flag != 'n' && flag != 'd' && flag != 't' && flag != 'v') return Usage();
    }
  }
  if (at == args.size()) return Usage();
  request.verb = args[at++];
  if (request.verb != "add" && request.verb != "delete" && request.verb != "change" &&
      request.verb != "get") {
    return Usage();
  }

  bool net = false;
  std::string mask_text;
  std::vector<std::string> positional;
  for (; at < args.size(); ++at) {
    const std::string& arg = args[at];
    // An option that needs a value but stands last matches none of the value branches and falls
    // through to the usage error for unknown dashes.
    const bool has_value = at + 1 < args.size();
    if (arg == "-inet") request.ipv6 = false;
    else if (arg == "-inet6") request.ipv6 = true;
    else if (arg == "-net") net = true;
    else if (arg == "-host") request.host = true;
    else if (arg == "-interface" || arg == "-iface") request.gateway_is_interface = true;
    else if (arg == "-reject") request.reject = true;
    else if (arg == "-blackhole") request.blackhole = true;
    else if (arg == "-static" || arg == "-nostatic") continue;
    else if (arg == "-ifscope" && has_value) request.ifscope = args[++at];
    else if (arg == "-netmask" && has_value) mask_text = args[++at];
    else if (arg == "-prefixlen" && has_value) mask_text = "/" + args[++at];
    else if (arg == "-hopcount" && has_value) {
      const std::string& text = args[++at];
      // At most nine digits, so the value fits a long even where that has 32 bits, and stol cannot
      // throw.
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
        return BadAddress(text);
      }
      request.hopcount = std::stol(text);
    }
    else if (arg.size() > 1 && arg[0] == '-' && arg != "-") return Usage();
    else positional.push_back(arg);
  }
  if (positional.empty() || positional.size() > 3) return Usage();
  // A third plain word is the netmask and replaces one given by option.
  if (positional.size() == 3) mask_text = positional[2];
  if (positional.size() >= 2) request.gateway = positional[1];

  const std::string& destination = positional[0];
  // A colon settles the family as IPv6, even after -inet.
  if (destination.find(':') != std::string::npos) request.ipv6 = true;
  auto prefix = ParseDestination(destination, request.ipv6, net, request.host);
  if (!prefix) return BadAddress(destination);
  if (!mask_text.empty()) {
    std::optional<int> length;
    if (mask_text[0] == '/') {
      // A "/len" mask is parsed as IPv6 for either family, so up to 128 passes here; the check
      // against the address's own bits below is what refuses /64 for IPv4.
      if (auto parsed = ParseIpPrefix("::" + mask_text, true); parsed) length = parsed->length;
    } else if (auto mask = ParseIpAddress(mask_text); mask && mask->ipv6 == request.ipv6) {
      length = MaskLength(*mask);
    }
    if (!length || *length > prefix->address.bits()) return BadAddress(mask_text);
    prefix = MakePrefix(prefix->address, *length);
  }
  request.host = request.host || (!net && mask_text.empty() &&
                                  destination.find('/') == std::string::npos &&
                                  destination != "default");
  // A host route covers exactly one address, so with -host the full length replaces whatever a
  // mask or slash gave.
  if (request.host) prefix = MakePrefix(prefix->address, prefix->address.bits());
  request.destination = *prefix;
  request.destination_text =
      destination == "default" ? destination : FormatIpAddress(prefix->address);

  if (request.gateway_is_interface && request.gateway.empty()) return Usage();
  // KernelChangeOf does not use the gateway of a reject or blackhole route, so it is not checked.
  // A missing gateway passes too, because delete needs none; RouteChange refuses an add or change
  // without one.
  if (!request.gateway.empty() && !request.gateway_is_interface && !request.reject &&
      !request.blackhole) {
    const auto gateway = ParseIpAddress(request.gateway);
    if (!gateway || gateway->ipv6 != request.ipv6) return BadAddress(request.gateway);
  }
  return request;
}

}  // namespace trelm::standin
