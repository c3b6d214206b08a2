// Stand-in for the sing-box proxy core: `run -c FILE` with a sing-box-style configuration
// (a "socks" inbound, an optional "http" inbound, one outbound). Shadowsocks, VMess and
// Trojan outbounds are carried through the real protocol: the outbound is translated into a
// v2ray client configuration and this process becomes v2ray (TRELM_V2RAY, else v2ray on
// PATH), reading it from standard input. REALITY and hysteria2 have no server on this
// machine: those are served here and connect directly, and the log says so; with
// TRELM_STANDIN_VLESS=v2ray a VLESS outbound is carried instead as plain VLESS over TCP
// through v2ray (REALITY's camouflage left out), to a v2ray VLESS server the test runs.
// A server document (a "vless" inbound, as a proxy server's install writes it) is served the
// same way: each VLESS inbound becomes a plain VLESS server of v2ray with the document's
// users, REALITY's camouflage again set aside, and a Hysteria2 inbound holds its UDP port.
// The document's route rules are kept through v2ray's routing: a reject goes to a blackhole,
// a route to its outbound, ip_is_private stands for the private ranges, first match wins.
// `check -c FILE` checks a server document as the real core's check would for what the
// document uses: its inbounds, users, outbounds and route rules.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy_standin/direct_proxy.h"

namespace {

using nlohmann::json;
using trelm::standin::Say;

struct Inbounds {
  std::string socks_host;
  int socks_port = 0;
  std::optional<trelm::standin::SocksUser> socks_user;
  std::string http_host;
  int http_port = 0;
};

Inbounds ReadInbounds(const json& config) {
  Inbounds in;
  for (const auto& inbound : config.at("inbounds")) {
    const std::string type = inbound.at("type").get<std::string>();
    const std::string host = inbound.at("listen").get<std::string>();
    const int port = inbound.at("listen_port").get<int>();
    if (type == "socks") {
      in.socks_host = host;
      in.socks_port = port;
      // The real core's inbound takes any of its users; ours are one at most.
      for (const auto& user : inbound.value("users", json::array())) {
        in.socks_user = trelm::standin::SocksUser{user.at("username").get<std::string>(),
                                                  user.at("password").get<std::string>()};
      }
    } else if (type == "http") {
      in.http_host = host;
      in.http_port = port;
    }
  }
  if (in.socks_port == 0) throw std::runtime_error("no socks inbound");
  return in;
}

json TlsStream(const json& tls, const std::string& network) {
  json stream{{"network", network}};
  if (!tls.is_object() || !tls.value("enabled", false)) return stream;
  stream["security"] = "tls";
  json settings{{"allowInsecure", tls.value("insecure", false)}};
  if (tls.contains("server_name")) settings["serverName"] = tls.at("server_name");
  if (tls.contains("alpn")) settings["alpn"] = tls.at("alpn");
  stream["tlsSettings"] = settings;
  return stream;
}

json VmessStream(const json& out) {
  const json transport = out.value("transport", json::object());
  const std::string type = transport.value("type", "tcp");
  const std::string network = type == "http" ? "h2" : type == "grpc" ? "grpc" : type;
  json stream = TlsStream(out.value("tls", json()), network);
  if (type == "ws") {
    json ws{{"path", transport.value("path", "/")}};
    if (transport.contains("headers")) ws["headers"] = transport.at("headers");
    stream["wsSettings"] = ws;
  } else if (type == "http") {
    json h2{{"path", transport.value("path", "/")}};
    if (transport.contains("host")) h2["host"] = transport.at("host");
    stream["httpSettings"] = h2;
  } else if (type == "grpc") {
    stream["grpcSettings"] = {{"serviceName", transport.value("service_name", "")}};
  }
  return stream;
}

json V2rayOutbound(const json& out) {
  const std::string type = out.at("type").get<std::string>();
  const json address = out.at("server");
  const json port = out.at("server_port");
  if (type == "shadowsocks") {
    return {{"protocol", "shadowsocks"},
            {"settings",
             {{"servers",
               {{{"address", address},
                 {"port", port},
                 {"method", out.at("method")},
                 {"password", out.at("password")}}}}}}};
  }
  if (type == "trojan") {
    return {{"protocol", "trojan"},
            {"settings",
             {{"servers",
               {{{"address", address}, {"port", port}, {"password", out.at("password")}}}}}},
            {"streamSettings", TlsStream(out.value("tls", json()), "tcp")}};
  }
  if (type == "vless") {
    return {{"protocol", "vless"},
            {"settings",
             {{"vnext",
               {{{"address", address}, {"port", port}, {"users", {{{"id", out.at("uuid")}, {"encryption", "none"}}}}}}}}}};
  }
  json user{{"id", out.at("uuid")},
            {"alterId", out.value("alter_id", 0)},
            {"security", out.value("security", "auto")}};
  return {{"protocol", "vmess"},
          {"settings", {{"vnext", {{{"address", address}, {"port", port}, {"users", {user}}}}}}},
          {"streamSettings", VmessStream(out)}};
}

bool VlessThroughV2ray() {
  const char* mode = std::getenv("TRELM_STANDIN_VLESS");
  return mode != nullptr && std::strcmp(mode, "v2ray") == 0;
}

json V2rayConfig(const Inbounds& in, const json& outbound) {
  json inbounds = json::array();
  json socks_settings{{"auth", "noauth"}, {"udp", true}};
  if (in.socks_user) {
    socks_settings["auth"] = "password";
    socks_settings["accounts"] = {{{"user", in.socks_user->username}, {"pass", in.socks_user->password}}};
  }
  inbounds.push_back({{"listen", in.socks_host},
                      {"port", in.socks_port},
                      {"protocol", "socks"},
                      {"settings", socks_settings}});
  if (in.http_port != 0) {
    inbounds.push_back({{"listen", in.http_host}, {"port", in.http_port}, {"protocol", "http"}});
  }
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds", inbounds},
          {"outbounds", {V2rayOutbound(outbound)}}};
}

// Becomes v2ray with `config` on standard input; returns only when that fails.
int ExecV2ray(const json& config) {
  const char* override_path = std::getenv("TRELM_V2RAY");
  const std::string v2ray = override_path != nullptr && *override_path ? override_path : "v2ray";
  const std::string text = config.dump();
  // A file in memory rather than a pipe: a server document of thousands of users is larger than
  // a pipe holds, and nobody reads the pipe before the exec.
  const int config_fd = memfd_create("v2ray-config", 0);
  if (config_fd < 0) return 1;
  if (write(config_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      lseek(config_fd, 0, SEEK_SET) != 0) {
    Say(std::string("writing the v2ray configuration: ") + std::strerror(errno));
    return 1;
  }
  dup2(config_fd, STDIN_FILENO);
  close(config_fd);
  execlp(v2ray.c_str(), v2ray.c_str(), "-config", "stdin:", static_cast<char*>(nullptr));
  Say("exec " + v2ray + ": " + std::strerror(errno));
  return 1;
}

int ServeDirect(const Inbounds& in, const std::string& type) {
  Say("no " + type + " server on this machine: connecting directly");
  if (in.http_port != 0) {
    const std::string http = in.http_host + ":" + std::to_string(in.http_port);
    std::thread([http] {
      Say(trelm::standin::ServeHttpConnect(http));
      std::exit(1);
    }).detach();
  }
  Say(trelm::standin::ServeSocks5(in.socks_host + ":" + std::to_string(in.socks_port), in.socks_user));
  return 1;
}

bool IsServerDocument(const json& config) {
  for (const auto& inbound : config.at("inbounds")) {
    if (inbound.value("type", "") == "vless") return true;
  }
  return false;
}

json V2rayServerInbound(const json& inbound) {
  const std::string type = inbound.at("type").get<std::string>();
  const std::string listen = inbound.value("listen", "::");
  const int port = inbound.at("listen_port").get<int>();
  if (type == "vless") {
    json clients = json::array();
    for (const auto& user : inbound.value("users", json::array())) clients.push_back({{"id", user.at("uuid")}});
    return {{"listen", listen},
            {"port", port},
            {"protocol", "vless"},
            {"settings", {{"clients", clients}, {"decryption", "none"}}}};
  }
  // Nothing speaks Hysteria2 here: the port is held, and what arrives is dropped.
  return {{"listen", listen},
          {"port", port},
          {"protocol", "dokodemo-door"},
          {"settings", {{"network", "udp"}, {"address", "127.0.0.1"}, {"port", 9}}}};
}

// What the real core counts as a private address.
const json kPrivateRanges = {"0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",
                             "169.254.0.0/16", "172.16.0.0/12",  "192.168.0.0/16", "::1/128",
                             "fc00::/7",       "fe80::/10"};

// One sing-box route rule as a v2ray routing rule; null for a rule that only resolves.
json V2rayRule(const json& rule) {
  const std::string action = rule.value("action", "route");
  if (action == "resolve") return nullptr;
  json out{{"type", "field"}};
  json ips = json::array();
  if (rule.value("ip_is_private", false)) ips.insert(ips.end(), kPrivateRanges.begin(), kPrivateRanges.end());
  for (const auto& cidr : rule.value("ip_cidr", json::array())) ips.push_back(cidr);
  if (!ips.empty()) out["ip"] = ips;
  if (rule.contains("port")) {
    std::string ports;
    for (const auto& port : rule.at("port")) ports += (ports.empty() ? "" : ",") + std::to_string(port.get<int>());
    out["port"] = ports;
  }
  out["outboundTag"] = action == "reject" ? "reject" : rule.value("outbound", "direct");
  return out;
}

json V2rayRouting(const json& config) {
  json rules = json::array();
  const json route = config.value("route", json::object());
  for (const auto& rule : route.value("rules", json::array())) {
    if (json converted = V2rayRule(rule); !converted.is_null()) rules.push_back(std::move(converted));
  }
  return {{"domainStrategy", "IPOnDemand"}, {"rules", rules}};
}

int ServeDocument(const json& config) {
  json inbounds = json::array();
  for (const auto& inbound : config.at("inbounds")) inbounds.push_back(V2rayServerInbound(inbound));
  json outbounds = json::array();
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back({{"tag", "reject"}, {"protocol", "blackhole"}});
  Say("serving the document's VLESS inbounds as plain VLESS (REALITY parameters set aside)");
  return ExecV2ray({{"log", {{"loglevel", "warning"}}},
                    {"inbounds", inbounds},
                    {"outbounds", outbounds},
                    {"routing", V2rayRouting(config)}});
}

// The first fault the real core's check would find in what a server document uses, or "".
std::string DocumentFault(const json& config) {
  if (!config.is_object()) return "the configuration is not a JSON object";
  if (!config.contains("inbounds") || !config.at("inbounds").is_array()) return "missing inbounds";
  for (const auto& inbound : config.at("inbounds")) {
    const std::string type = inbound.value("type", "");
    if (type != "vless" && type != "hysteria2" && type != "socks" && type != "http") {
      return "inbounds: unknown inbound type: " + type;
    }
    const json port = inbound.value("listen_port", json());
    if (!port.is_number_integer() || port.get<int>() < 1 || port.get<int>() > 65535) {
      return "inbounds: invalid listen_port";
    }
    for (const auto& user : inbound.value("users", json::array())) {
      if (type == "vless" && user.value("uuid", "").size() != 36) return "inbounds: vless user: invalid uuid";
      if (type == "hysteria2" && user.value("password", "").empty()) return "inbounds: hysteria2 user: missing password";
    }
  }
  std::vector<std::string> tags;
  for (const auto& outbound : config.value("outbounds", json::array())) tags.push_back(outbound.value("tag", ""));
  const auto known = [&](const std::string& tag) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); };
  const json route = config.value("route", json::object());
  if (route.contains("final") && !known(route.at("final").get<std::string>())) return "route: final outbound not found";
  for (const auto& rule : route.value("rules", json::array())) {
    const std::string action = rule.value("action", "route");
    if (action != "route" && action != "reject" && action != "resolve") return "route: unknown rule action: " + action;
    if (action == "route" && !known(rule.value("outbound", ""))) return "route: rule outbound not found";
    for (const auto& [key, value] : rule.items()) {
      if (key != "action" && key != "outbound" && key != "ip_cidr" && key != "ip_is_private" && key != "port") {
        return "route: rule: unknown field " + key;
      }
    }
  }
  return {};
}

int Check(const char* path) {
  std::ifstream file(path);
  if (!file) {
    Say(std::string("open ") + path + ": " + std::strerror(errno));
    return 1;
  }
  const json config = json::parse(file, nullptr, false);
  if (config.is_discarded()) {
    Say(std::string("decode config at ") + path + ": not JSON");
    return 1;
  }
  if (const std::string fault = DocumentFault(config); !fault.empty()) {
    Say("decode config at " + std::string(path) + ": " + fault);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  trelm::standin::SetProgramName("singbox-standin");
  if (argc != 4 || std::strcmp(argv[2], "-c") != 0 ||
      (std::strcmp(argv[1], "run") != 0 && std::strcmp(argv[1], "check") != 0)) {
    Say("usage: run -c FILE | check -c FILE");
    return 2;
  }
  if (std::strcmp(argv[1], "check") == 0) return Check(argv[3]);
  std::ifstream file(argv[3]);
  if (!file) {
    Say(std::string("open ") + argv[3] + ": " + std::strerror(errno));
    return 1;
  }
  try {
    const json config = json::parse(file);
    if (IsServerDocument(config)) return ServeDocument(config);
    const Inbounds in = ReadInbounds(config);
    const json& outbound = config.at("outbounds").at(0);
    const std::string type = outbound.at("type").get<std::string>();
    if (type == "shadowsocks" || type == "vmess" || type == "trojan" || (type == "vless" && VlessThroughV2ray())) {
      return ExecV2ray(V2rayConfig(in, outbound));
    }
    if (type == "vless" || type == "hysteria2") return ServeDirect(in, type);
    Say("unsupported outbound type " + type);
  } catch (const std::exception& e) {
    Say(std::string("bad configuration: ") + e.what());
  }
  return 1;
}
