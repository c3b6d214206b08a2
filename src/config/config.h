// The client configuration: one YAML document read by every process through Parse,
// which decodes it strictly, validates it, fills defaults and resolves the transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::config {

inline constexpr std::string_view kDefaultPath = "/etc/trelm/config.yaml";
inline constexpr std::string_view kDefaultDataDir = "/var/lib/trelm";
inline constexpr std::string_view kDefaultChinaDNS = "223.5.5.5";
inline constexpr std::string_view kDefaultFakeIPCIDR = "198.18.0.0/15";
// Far above any configuration a person or the fleet writes (a few thousand rules and servers);
// a larger file is refused before it is read, so a runaway file costs no memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

// The configuration file's bytes; a file above kMaxFileBytes fails with base::ErrTooLarge,
// naming the file.
base::Result<std::string> ReadFile(std::string_view path);

struct Server {
  std::string name;
  std::string link;
  std::string udp;
};

struct Rule {
  std::vector<std::string> direct;
  std::vector<std::string> proxy;
  std::string via;
  std::vector<std::string> cidr;
};

struct SplitRule {
  std::vector<std::string> domains;
  std::string server;
  std::vector<std::string> servers;
};

struct DNS {
  std::string china;
  std::string fakeip_cidr;
  std::vector<SplitRule> split;
  // Absent (or null) is filled with DefaultFakeIPFilter(); an explicit empty list stays.
  std::optional<std::vector<std::string>> fakeip_filter;
};

struct Lists {
  std::string china_domain;
  std::string china_cidr;
  std::optional<bool> auto_update;
  std::string interval;

  bool AutoUpdateEnabled() const { return auto_update.value_or(true); }
  // The interval; missing, unparsable, zero or negative gives 24 hours.
  std::chrono::nanoseconds RefreshInterval() const;
};

struct UDP {
  std::string mode;
  std::string transport;
};

struct Egress {
  std::string name;
  std::string socks5;

  base::Status Validate() const;
};

struct Router {
  std::vector<std::string> lan_cidrs;
};

struct Config {
  std::string server;
  std::vector<std::string> transports;
  std::vector<Server> servers;
  std::string current;
  bool killswitch = false;
  int64_t owner_uid = 0;
  std::string owner_sid;
  DNS dns;
  std::vector<Rule> rules;
  // The fleet's shared rules; never read from or written to YAML.
  std::vector<Rule> SharedRules;
  std::map<std::string, std::string> hosts;
  Lists lists;
  UDP udp;
  std::string brook;
  std::string brook_url;
  std::string brook_sha256;
  std::string data_dir;
  std::vector<std::string> bypass;
  std::string reports;
  std::string reports_endpoint;
  std::vector<Egress> egress;
  bool global = false;
  std::string mode;
  Router router;
  std::string http_proxy;
  std::string singbox_url;
  std::string singbox_sha256;
  std::string singbox_bin;

  // hosts parsed into normalised name → IPv4 address.
  base::Result<std::map<std::string, base::IPAddr>> HostOverrides() const;
  // The servers entry named by current (trimmed, case ignored); the first match wins.
  std::optional<Server> CurrentServer() const;
  // False only when reports is exactly "off".
  bool ReportsEnabled() const { return reports != "off"; }
};

// Decodes, validates, fills defaults and resolves the transports; never a half-filled
// record without an error. `source` (the file's path, when the document is one) is named
// when the document's aliases expand too far (yaml::ErrAliasBudget).
base::Result<Config> Parse(std::string_view document, std::string_view source = {});

// A fresh copy of the names that keep real addresses instead of fake ones.
std::vector<std::string> DefaultFakeIPFilter();

// Trimmed, lower-cased, trailing dots removed.
std::string NormalizeHostName(std::string_view name);

// A server's name: letters, digits, dots, underscores and hyphens, at most this many bytes.
inline constexpr std::size_t kMaxServerNameBytes = 32;
base::Status ValidateServerName(std::string_view name);
base::Status ValidateEgresses(const std::vector<Egress>& egresses);
base::Status ValidateEgressCIDR(std::string_view text);

// A link as given, or the first link a trelm:// (or legacy trelmlink://) code carries.
base::Result<std::string> UnwrapLink(std::string_view link);

}  // namespace trelm::config
