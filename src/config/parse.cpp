// Parse: decode strictly, then validate and normalise in a fixed order; the first
// failure ends it.
#include <set>

#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/decode.h"
#include "yaml/decode.h"

namespace trelm::config {
namespace {

// "S-1-" and two to fifteen groups of digits joined by "-".
bool IsAccountSID(std::string_view text) {
  // "S-1-5-21-7" leaves the groups 5, 21 and 7 and passes; "S-1-5" leaves one group and is
  // refused.
  constexpr std::string_view kPrefix = "S-1-";
  if (!text.starts_with(kPrefix)) return false;
  const auto groups = base::Split(text.substr(kPrefix.size()), "-");
  if (groups.size() < 2 || groups.size() > 15) return false;
  for (std::string_view group : groups) {
    // The empty test is needed because find_first_not_of finds nothing wrong in an empty group, as
    // in "S-1-5--7".
    if (group.empty() || group.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return true;
}

// An empty owner_sid means none was given and passes; owner_uid may be zero but not negative.
base::Status CheckOwner(const Config& c) {
  if (c.owner_uid < 0) return base::Fail(base::Errorf("config: owner_uid 不能为负: {}", c.owner_uid));
  if (!c.owner_sid.empty() && !IsAccountSID(c.owner_sid)) {
    return base::Fail(base::Errorf("config: owner_sid is not a Windows account SID: {}", base::Quote(c.owner_sid)));
  }
  return base::Ok();
}

// The comparison is exact, so "On" is refused; empty is accepted and left empty.
base::Status CheckReports(const Config& c) {
  if (c.reports.empty() || c.reports == "on" || c.reports == "off") return base::Ok();
  return base::Fail(base::Errorf("config: {}", base::Errorf("reports: {} is not one of on / off", base::Quote(c.reports))));
}

// Validates the server list and replaces its links in place with their unwrapped form. A failure
// can leave earlier entries already rewritten, which is harmless because Parse then discards the
// whole Config.
base::Status ResolveServerEntries(std::vector<Server>& servers) {
  std::vector<std::string> seen;
  for (size_t i = 0; i < servers.size(); ++i) {
    Server& server = servers[i];
    if (auto valid = ValidateServerName(server.name); !valid) {
      return base::Fail(base::Errorf("config: servers[{}]: {}", i, valid.error()));
    }
    std::string normal = base::ToLower(base::TrimSpace(server.name));
    // Each finished entry adds one name to seen, so j is also the index of the earlier server and
    // can be quoted in the message. Names are compared in lower case, as in CurrentServer, so a
    // selection can match one entry at most.
    for (size_t j = 0; j < seen.size(); ++j) {
      if (seen[j] == normal) {
        return base::Fail(base::Errorf("config: servers[{}].name {} 与 servers[{}] 重名(名字比较不区分大小写)", i,
                                       base::Quote(server.name), j));
      }
    }
    seen.push_back(std::move(normal));
    if (base::TrimSpace(server.link).empty()) return base::Fail(base::Errorf("config: servers[{}].link 不能为空", i));
    auto link = UnwrapLink(server.link);
    if (!link) return base::Fail(base::Errorf("config: servers[{}].link: {}", i, link.error()));
    server.link = std::move(*link);
    // A blank UDP link is optional and becomes truly empty, which is what CheckUDP tests for.
    if (base::TrimSpace(server.udp).empty()) {
      server.udp.clear();
      continue;
    }
    auto udp = UnwrapLink(server.udp);
    if (!udp) return base::Fail(base::Errorf("config: servers[{}].udp: {}", i, udp.error()));
    server.udp = std::move(*udp);
  }
  return base::Ok();
}

// Turns a hand-picked server list into the single-transport form that later steps read. Without a
// list it changes nothing and leaves server and transports to ResolveTransports.
base::Status ResolveServers(Config& c) {
  if (c.servers.empty()) return base::Ok();
  if (!c.transports.empty()) {
    return base::Fail(base::Error(
        "config: servers 与 transports 不能同时配置 —— transports 是自动容灾优先级表(不健康就自动切),servers "
        "是用户手选的清单,两者都是「用哪条传输」的主人;请删掉 transports"));
  }
  if (auto resolved = ResolveServerEntries(c.servers); !resolved) return resolved;
  // With no selection the first server is chosen; this must come before CurrentServer, which would
  // find no match for a blank name.
  if (base::TrimSpace(c.current).empty()) c.current = c.servers.front().name;
  std::optional<Server> selected = c.CurrentServer();
  if (!selected) return base::Fail(base::Errorf("config: current {} 不在 servers 清单里", base::Quote(c.current)));
  // Takes the spelling from the list: current "HOME" becomes "home" if the entry is named so.
  c.current = selected->name;
  c.server = selected->link;
  // The chosen link becomes the sole transport, so ResolveTransports, which runs next, takes its
  // list branch and sets server from the same link.
  c.transports = {selected->link};
  // The UDP link follows the chosen server, replacing a udp.transport written in the file, with
  // empty if the server has none.
  c.udp.transport = selected->udp;
  return base::Ok();
}

// On success transports is not empty and server equals its first entry, whichever of the two was
// configured.
base::Status ResolveTransports(Config& c) {
  if (!c.transports.empty()) {
    for (size_t i = 0; i < c.transports.size(); ++i) {
      if (base::TrimSpace(c.transports[i]).empty()) {
        return base::Fail(base::Errorf("config: transports[{}] 不能为空", i));
      }
      auto link = UnwrapLink(c.transports[i]);
      if (!link) return base::Fail(link.error());
      c.transports[i] = std::move(*link);
    }
    // When both are written, transports wins and the old server value is overwritten without being
    // checked.
    c.server = c.transports.front();
    return base::Ok();
  }
  if (base::TrimSpace(c.server).empty()) return base::Fail(base::Error("config: server 或 transports 至少配一个"));
  auto link = UnwrapLink(c.server);
  if (!link) return base::Fail(link.error());
  c.server = std::move(*link);
  c.transports = {c.server};
  return base::Ok();
}

void FillDNSAndUDPDefaults(Config& c) {
  if (c.dns.china.empty()) c.dns.china = kDefaultChinaDNS;
  if (c.dns.fakeip_cidr.empty()) c.dns.fakeip_cidr = kDefaultFakeIPCIDR;
  // Tests for a missing value, not an empty list, so a filter set to an empty list stays empty.
  if (!c.dns.fakeip_filter) c.dns.fakeip_filter = DefaultFakeIPFilter();
  // CheckUDP accepts no empty mode, so this default must be filled in before it runs.
  if (c.udp.mode.empty()) c.udp.mode = "proxy";
}

base::Status CheckUDP(Config& c) {
  if (c.udp.mode != "block" && c.udp.mode != "direct-realtime" && c.udp.mode != "proxy") {
    return base::Fail(base::Errorf("config: udp.mode 必须是 block/direct-realtime/proxy, got {}", base::Quote(c.udp.mode)));
  }
  if (c.udp.transport.empty()) return base::Ok();
  // A UDP transport is refused under the other modes instead of being ignored. The link may come
  // from the selected server, so a server with its own UDP link needs mode "proxy" as well.
  if (c.udp.mode != "proxy") {
    return base::Fail(base::Errorf("config: udp.transport 仅 udp.mode=proxy 生效,当前 mode={}", base::Quote(c.udp.mode)));
  }
  auto link = UnwrapLink(c.udp.transport);
  if (!link) return base::Fail(base::Errorf("config: udp.transport: {}", link.error()));
  c.udp.transport = std::move(*link);
  return base::Ok();
}

// "host:port", with port 53 added where none was written.
std::string NormalizeDNSServer(std::string_view text) {
  auto split = base::SplitHostPort(text);
  // A written port is kept and the text returned untouched; an empty port after the colon counts
  // as missing.
  if (split && !split->port.empty()) return std::string(text);
  std::string_view host = split ? std::string_view(split->host) : text;
  // Text that did not split may be a bracketed address without a port. For "[::1]" the brackets
  // come off, so JoinHostPort gets the bare "::1".
  if (!split && host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return base::JoinHostPort(host, "53");
}

// After success every split rule has at least one entry in servers, with a port, so later code
// need not look at server.
base::Status ResolveSplitDNS(Config& c) {
  for (size_t i = 0; i < c.dns.split.size(); ++i) {
    SplitRule& split = c.dns.split[i];
    if (split.domains.empty()) return base::Fail(base::Errorf("config: dns.split[{}].domains 不能为空", i));
    bool has_server = !base::TrimSpace(split.server).empty();
    if (has_server && !split.servers.empty()) {
      return base::Fail(base::Errorf("config: dns.split[{}] 同时写了 server 与 servers —— 二选一", i));
    }
    // This runs after the check that refuses both forms, so it cannot overwrite a written list.
    if (has_server) split.servers = {split.server};
    if (split.servers.empty()) return base::Fail(base::Errorf("config: dns.split[{}] 要有 server 或 servers", i));
    for (size_t j = 0; j < split.servers.size(); ++j) {
      std::string_view trimmed = base::TrimSpace(split.servers[j]);
      if (trimmed.empty()) return base::Fail(base::Errorf("config: dns.split[{}].servers[{}] 不能为空", i, j));
      // trimmed points into the string being replaced. That works because NormalizeDNSServer
      // returns a new string before the assignment touches the old one.
      split.servers[j] = NormalizeDNSServer(trimmed);
    }
  }
  return base::Ok();
}

// Ties via and cidr together: a rule has both or neither. The index i serves the messages, and
// egress_names must hold trimmed, lower-case names.
base::Status CheckEgressRule(const Rule& rule, size_t i, const std::set<std::string>& egress_names) {
  if (base::TrimSpace(rule.via).empty()) {
    if (!rule.cidr.empty()) {
      return base::Fail(base::Errorf("rules[{}]: 有 cidr 但没有 via —— cidr 只在 via 规则里有意义", i));
    }
    return base::Ok();
  }
  if (!egress_names.contains(base::ToLower(base::TrimSpace(rule.via)))) {
    return base::Fail(base::Errorf("rules[{}]: via {} 不在 egress 清单里", i, base::Quote(rule.via)));
  }
  if (rule.cidr.empty()) {
    return base::Fail(
        base::Errorf("rules[{}]: via {} 没有 cidr —— 出口规则是白名单,必须逐条写出网段", i, base::Quote(rule.via)));
  }
  for (const std::string& cidr : rule.cidr) {
    if (auto valid = ValidateEgressCIDR(cidr); !valid) return base::Fail(base::Errorf("rules[{}]: {}", i, valid.error()));
  }
  return base::Ok();
}

// The names are collected after ValidateEgresses has passed, so they are known to be valid and
// unique. They are normalised as CheckEgressRule normalises via, so a via of "Home" finds an
// egress named "home".
base::Status CheckEgresses(const Config& c) {
  if (auto valid = ValidateEgresses(c.egress); !valid) return base::Fail(base::Errorf("config: {}", valid.error()));
  std::set<std::string> names;
  for (const Egress& egress : c.egress) names.insert(base::ToLower(base::TrimSpace(egress.name)));
  for (size_t i = 0; i < c.rules.size(); ++i) {
    if (auto valid = CheckEgressRule(c.rules[i], i, names); !valid) {
      return base::Fail(base::Errorf("config: {}", valid.error()));
    }
  }
  return base::Ok();
}

// Fills in data_dir and mode as well as checking, hence the mutable Config.
base::Status CheckModeAndRouter(Config& c) {
  if (c.data_dir.empty()) c.data_dir = kDefaultDataDir;
  if (c.mode.empty()) c.mode = "host";
  if (c.mode != "host" && c.mode != "router") {
    return base::Fail(base::Errorf("config: mode 必须是 host/router, got {}", base::Quote(c.mode)));
  }
  for (size_t i = 0; i < c.router.lan_cidrs.size(); ++i) {
    const std::string& cidr = c.router.lan_cidrs[i];
    // Trimming applies to this test alone; the stored text keeps its outer spaces.
    if (!base::ParsePrefix(base::TrimSpace(cidr))) {
      return base::Fail(base::Errorf("config: router.lan_cidrs[{}] 不是合法 CIDR: {}", i, base::Quote(cidr)));
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<Config> Parse(std::string_view document, std::string_view source) {
  Config c;
  if (auto decoded = yaml::Unmarshal(std::string(document), c, std::string(source)); !decoded) {
    return base::Fail(base::Errorf("yaml: {}", decoded.error()));
  }
  // The steps are split over several loops because a braced list needs one function type: these
  // two take a const Config, the next ones a mutable one.
  for (auto step : {CheckOwner, CheckReports}) {
    if (auto status = step(c); !status) return base::Fail(status.error());
  }
  // ResolveServers must come first, since it fills the transports that ResolveTransports then
  // checks.
  for (auto step : {ResolveServers, ResolveTransports}) {
    if (auto status = step(c); !status) return base::Fail(status.error());
  }
  FillDNSAndUDPDefaults(c);
  // Both the defaults and the selected server's UDP link are in place by now, so CheckUDP judges
  // the final values.
  for (auto step : {CheckUDP, ResolveSplitDNS}) {
    if (auto status = step(c); !status) return base::Fail(status.error());
  }
  if (auto status = CheckEgresses(c); !status) return base::Fail(status.error());
  if (auto status = CheckModeAndRouter(c); !status) return base::Fail(status.error());
  // Called for its checks alone: the table is dropped and hosts stays as written, so users of the
  // overrides call HostOverrides again.
  if (auto hosts = c.HostOverrides(); !hosts) return base::Fail(hosts.error());
  return c;
}

}  // namespace trelm::config
