// The product benchmark's rig: a server namespace with a real Shadowsocks server, nginx (a
// large file and a small page), dnsmasq and the health probe's target, and a client namespace
// whose system folders and resolver file are private, where a real `trelm guardian` protects
// the machine. Everything goes with the object: processes, namespaces and files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "cpu_split.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "support/netns.h"

namespace trelm::bench {

inline constexpr char kWebName[] = "web.bench";
// Every name under this one answers with the web server's address: distinct names for the
// resolver's figures.
inline constexpr char kNamesZone[] = "names.bench";
inline constexpr int kWebPort = 8080;

struct ProductRigOptions {
  std::uint64_t big_file_bytes = 2ull << 30;
};

class ProductRig {
 public:
  static base::Result<std::unique_ptr<ProductRig>> Create(const ProductRigOptions& options);
  ~ProductRig();

  // argv inside the client's PID and mount namespace, with the stand-ins' environment.
  base::ProcessSpec Inside(std::vector<std::string> argv) const;
  // Runs argv inside to its end within `seconds`; its standard output unless it failed.
  base::Result<std::string> RunInside(std::vector<std::string> argv, int seconds = 30) const;
  // The Guardian's status document's field, read over its socket ("" when unreadable).
  std::string StatusField(const std::string& key) const;
  base::Status Up();
  base::Status Down();
  // The SOCKS port of the proxy core started by hand inside the client (protection off).
  int ProxyCoreSocks() const { return kProxyCoreSocks; }
  // The nameserver the client's resolver file names right now.
  std::string Nameserver() const;
  testsupport::NetNamespace& client() { return *client_; }
  std::string web_url(const std::string& path) const;
  std::uint64_t big_file_bytes() const { return big_file_bytes_; }
  const CpuSplit& cpus() const { return cpus_; }
  // The large file as this machine sees it: a body to upload.
  std::string big_file_path() const { return dir_.Join("www/big"); }

 private:
  static constexpr int kProxyCoreSocks = 1089;

  ProductRig() = default;
  base::Status Build(const ProductRigOptions& options);
  base::Status StartServers();
  // argv of a server that stands for a machine elsewhere, on the servers' CPUs.
  std::vector<std::string> OnServerCpus(std::vector<std::string> argv) const;
  base::Status WriteWebFiles(std::uint64_t big_bytes);
  static base::Status ReadThrough(const std::string& path);
  base::Status StartGuardian();
  base::Status StartProxyCore();
  base::Status FollowResolver();
  base::Status ApiCall(const std::string& method, const std::string& path) const;

  base::TempDir dir_;
  std::string server_ip_;
  std::string web_ip_ = "93.184.216.34";
  std::string config_;
  std::string resolv_;
  std::uint64_t big_file_bytes_ = 0;
  CpuSplit cpus_;
  std::unique_ptr<testsupport::NetNamespace> server_;
  std::unique_ptr<testsupport::NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  std::unique_ptr<base::Process> guardian_;
  std::unique_ptr<base::Process> proxy_core_;
};

}  // namespace trelm::bench
