// Someone a fleet server lets in who is no fleet member: a v2ray VLESS client with a user of its
// own, in a namespace of its own on a link to the server, writing into the server's sync store
// through its tunnel as any user of the server can.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "server_side.h"
#include "support/netns.h"

namespace trelm::e2e {

inline constexpr char kStrangerUUID[] = "5f0c6a1e-9d2b-4c47-8e3a-2b7d1f6c9a40";

class StoreStranger {
 public:
  // `subnet` is the link's /24 ("a.b.c."); the stranger is .1, the server .2.
  void Start(testsupport::NetNamespace& server, const std::string& server_ip, int vless_port,
             const std::string& subnet, const std::string& folder) {
    folder_ = folder;
    ASSERT_TRUE(base::MkdirAll(folder_, 0755));
    auto net = testsupport::NetNamespace::Create();
    ASSERT_TRUE(net) << net.error().message();
    net_ = std::move(*net);
    const std::string tag = std::to_string(::getpid() % 100000);
    ASSERT_TRUE(net_->AddVeth({.name = "fx" + tag, .address = subnet + "1/24"},
                              {.name = "fy" + tag, .address = subnet + "2/24"}, &server));
    ASSERT_TRUE(net_->Exec({"ip", "route", "add", "default", "via", subnet + "2"}));
    const std::string config = folder_ + "/v2ray-client.json";
    ASSERT_TRUE(base::WriteFileAtomic(config, ClientConfig(server_ip, vless_port), {.mode = 0644}));
    peers_ = std::make_unique<Peers>(*net_);
    ASSERT_NE(peers_->Serve({"v2ray", "-config", config}), nullptr);
    ASSERT_TRUE(WaitAccepting(*net_, "127.0.0.1", kSocksPort));
  }

  // The store's answer to a PUT of bytes under id, through the tunnel: true on success.
  bool Put(const std::string& id, const std::string& bytes) {
    const std::string body = folder_ + "/put-body";
    if (!base::WriteFileAtomic(body, bytes, {.mode = 0644})) return false;
    return Request({"-X", "PUT", "--data-binary", "@" + body}, id);
  }
  bool Delete(const std::string& id) { return Request({"-X", "DELETE"}, id); }

 private:
  static constexpr int kSocksPort = 10808;

  static std::string ClientConfig(const std::string& server_ip, int vless_port) {
    return nlohmann::json{
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", {{{"listen", "127.0.0.1"}, {"port", kSocksPort}, {"protocol", "socks"},
                       {"settings", {{"auth", "noauth"}}}}}},
        {"outbounds",
         {{{"protocol", "vless"},
           {"settings",
            {{"vnext",
              {{{"address", server_ip},
                {"port", vless_port},
                {"users", {{{"id", kStrangerUUID}, {"encryption", "none"}}}}}}}}}}}}}
        .dump();
  }

  bool Request(std::vector<std::string> method, const std::string& id) {
    std::vector<std::string> argv = {"curl", "-sS", "-f", "--max-time", "20", "--socks5-hostname",
                                     "127.0.0.1:" + std::to_string(kSocksPort)};
    argv.insert(argv.end(), method.begin(), method.end());
    argv.push_back("http://127.0.0.1:51781/v1/blob/" + id);
    return static_cast<bool>(net_->Exec(argv));
  }

  std::string folder_;
  std::unique_ptr<testsupport::NetNamespace> net_;
  std::unique_ptr<Peers> peers_;
};

}  // namespace trelm::e2e
