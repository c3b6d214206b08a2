// How each configuration record reads from YAML: the known keys of every level, so
// anything else is refused.
#include "config/decode.h"

#include "yaml/decode.h"

namespace trelm::config {

// Every reader here hands Record pairs of a YAML key and the address of the field it fills, so
// values land directly in the caller's object. The link is stored as written and unwrapped later
// by ResolveServerEntries.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Server& server) {
  d.Record(node, "config.Server", {{"name", &server.name}, {"link", &server.link}, {"udp", &server.udp}});
}

// The link between via and cidr is not checked while decoding; CheckEgressRule later refuses one
// without the other.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Rule& rule) {
  d.Record(node, "config.Rule",
           {{"direct", &rule.direct}, {"proxy", &rule.proxy}, {"via", &rule.via}, {"cidr", &rule.cidr}});
}

// Both server and servers are readable here, but ResolveSplitDNS refuses an entry that sets both
// and folds a single server into servers.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, SplitRule& split) {
  d.Record(node, "config.SplitRule",
           {{"domains", &split.domains}, {"server", &split.server}, {"servers", &split.servers}});
}

// FillDNSAndUDPDefaults replaces fakeip_filter when it is unset, not when it is an empty list.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, DNS& dns) {
  d.Record(node, "config.DNS",
           {{"china", &dns.china},
            {"fakeip_cidr", &dns.fakeip_cidr},
            {"split", &dns.split},
            {"fakeip_filter", &dns.fakeip_filter}});
}

// The interval gets no range check here; RefreshInterval interprets it on demand.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Lists& lists) {
  d.Record(node, "config.Lists",
           {{"china_domain", &lists.china_domain},
            {"china_cidr", &lists.china_cidr},
            {"auto_update", &lists.auto_update},
            {"interval", &lists.interval}});
}

void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, UDP& udp) {
  d.Record(node, "config.UDP", {{"mode", &udp.mode}, {"transport", &udp.transport}});
}

// The socks5 value is plain host:port text until Egress::Validate takes it apart.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Egress& egress) {
  d.Record(node, "config.Egress", {{"name", &egress.name}, {"socks5", &egress.socks5}});
}

void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Router& router) {
  d.Record(node, "config.Router", {{"lan_cidrs", &router.lan_cidrs}});
}

// A field added to Config needs a pair here too, or a file that uses its key is refused.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Config& c) {
  d.Record(node, "config.Config",
           {{"server", &c.server},
            {"transports", &c.transports},
            {"servers", &c.servers},
            {"current", &c.current},
            {"killswitch", &c.killswitch},
            {"owner_uid", &c.owner_uid},
            {"owner_sid", &c.owner_sid},
            {"dns", &c.dns},
            {"rules", &c.rules},
            {"hosts", &c.hosts},
            {"lists", &c.lists},
            {"udp", &c.udp},
            {"brook", &c.brook},
            {"brook_url", &c.brook_url},
            {"brook_sha256", &c.brook_sha256},
            {"data_dir", &c.data_dir},
            {"bypass", &c.bypass},
            {"reports", &c.reports},
            {"reports_endpoint", &c.reports_endpoint},
            {"egress", &c.egress},
            {"global", &c.global},
            {"mode", &c.mode},
            {"router", &c.router},
            {"http_proxy", &c.http_proxy},
            {"singbox_url", &c.singbox_url},
            {"singbox_sha256", &c.singbox_sha256},
            {"singbox_bin", &c.singbox_bin}});
}

}  // namespace trelm::config
