#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "setup/config_file.h"
#include "setup/egress.h"

namespace trelm::setup {
namespace {

using yaml::Value;

// A router serves a handful of LAN bridges; a list far beyond that is a mistake, not a setup.
constexpr std::size_t kMaxLANNetworks = 64;

// The network masked to its prefix; an IPv6 network, an IPv4 one written in IPv6 form, or
// anything that is no network is refused.
base::Result<std::string> LANNetwork(std::string_view given) {
  const std::string_view text = base::TrimSpace(given);
  auto prefix = base::ParsePrefix(text);
  if (!prefix || !prefix->Addr().Is4()) {
    return base::Fail(base::Errorf("--lan {} is not an IPv4 network like 192.168.8.0/24", base::Quote(text)));
  }
  return prefix->Masked().String();
}

}  // namespace

base::Status SetRouterMode(std::string_view path, const std::vector<std::string>& lan_cidrs) {
  if (lan_cidrs.size() > kMaxLANNetworks) {
    return base::Fail(base::Errorf("--lan takes at most {} networks, got {}", kMaxLANNetworks, lan_cidrs.size()));
  }
  std::vector<std::string> networks;
  for (const std::string& given : lan_cidrs) {
    auto network = LANNetwork(given);
    if (!network) return base::Fail(network.error());
    networks.push_back(std::move(*network));
  }
  auto file = ConfigFile::Edit(path);
  if (!file) return base::Fail(file.error());
  yaml::Document& doc = file->document();
  if (auto set = doc.SetKey({}, "mode", Value::String("router")); !set) return set;
  if (auto removed = doc.RemoveKey({}, "router"); !removed) return base::Fail(removed.error());
  if (!networks.empty()) {
    auto router = Value::Mapping({{"lan_cidrs", Value::Strings(networks, true)}});
    if (auto added = doc.AppendKey({}, "router", router); !added) return added;
  }
  return file->Write();
}

}  // namespace trelm::setup
