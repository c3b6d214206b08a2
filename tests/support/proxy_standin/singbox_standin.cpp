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
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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
  inbounds.push_back({{"listen", in.socks_host},
                      {"port", in.socks_port},
                      {"protocol", "socks"},
                      {"settings", {{"auth", "noauth"}, {"udp", true}}}});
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
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  // A configuration of a few kilobytes fits the pipe, so it is written before exec.
  if (write(pipe_fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Say("configuration too large for the pipe");
    return 1;
  }
  close(pipe_fds[1]);
  dup2(pipe_fds[0], STDIN_FILENO);
  close(pipe_fds[0]);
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
  Say(trelm::standin::ServeSocks5(in.socks_host + ":" + std::to_string(in.socks_port)));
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

int ServeDocument(const json& config) {
  json inbounds = json::array();
  for (const auto& inbound : config.at("inbounds")) inbounds.push_back(V2rayServerInbound(inbound));
  Say("serving the document's VLESS inbounds as plain VLESS (REALITY parameters set aside)");
  return ExecV2ray({{"log", {{"loglevel", "warning"}}},
                    {"inbounds", inbounds},
                    {"outbounds", {{{"protocol", "freedom"}}}}});
}

}  // namespace

int main(int argc, char** argv) {
  trelm::standin::SetProgramName("singbox-standin");
  if (argc != 4 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0) {
    Say("usage: run -c FILE");
    return 2;
  }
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
