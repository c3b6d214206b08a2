// The benchmark's two namespaces, made for one MTU and removed with the object: the
// application's (where each engine runs on its TUN device) and the relay's (Dante and the
// peers), joined by a veth pair. Everything the benchmark sends stays inside them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "peers.h"
#include "support/netns.h"

namespace trelm::bench {

inline constexpr char kAppAddress[] = "10.211.0.1";
inline constexpr char kRelayAddress[] = "10.211.0.2";
inline constexpr char kRelayPort[] = "1080";
// The peers' address: on the relay's loopback, routed on the application side into the TUN
// (or, for the kernel path, over the veth).
inline constexpr char kServerAddress[] = "10.211.9.9";
inline constexpr char kServerRoute[] = "10.211.9.0/24";

class Rig {
 public:
  static base::Result<std::unique_ptr<Rig>> Create(int mtu);
  ~Rig();

  int mtu() const { return mtu_; }
  std::string relay() const;
  testsupport::NetNamespace& app() { return *app_; }
  Peers& peers() { return *peers_; }
  // Runs fn on a thread inside the application's namespace and waits for it.
  base::Status InApp(const std::function<void()>& fn) { return app_->RunInside(fn); }

 private:
  explicit Rig(int mtu) : mtu_(mtu) {}
  base::Status Build();
  base::Status StartRelay();

  int mtu_;
  std::unique_ptr<testsupport::NetNamespace> app_;
  std::unique_ptr<testsupport::NetNamespace> relay_ns_;
  base::TempDir dante_dir_;
  std::unique_ptr<base::Process> dante_;
  std::unique_ptr<Peers> peers_;
};

// One engine launcher on its own TUN device in the rig's application namespace, with the
// route to the peers through it; stopped (and the device gone) with the object. Never
// alongside a KernelRoute: both route kServerRoute.
class EngineRun {
 public:
  static base::Result<std::unique_ptr<EngineRun>> Start(Rig& rig, const std::string& launcher);
  ~EngineRun();

  // The launcher's resident memory in bytes and its CPU time (all threads) in seconds.
  base::Result<double> ResidentBytes() const;
  base::Result<double> CpuSeconds() const;

 private:
  EngineRun() = default;

  std::unique_ptr<base::Process> process_;
};

// The route to the peers in the rig's application namespace over the veth to the relay's
// namespace, where they listen on its loopback: the kernel path, with no TUN, engine or relay
// between. Removed with the object.
class KernelRoute {
 public:
  static base::Result<std::unique_ptr<KernelRoute>> Add(Rig& rig);
  ~KernelRoute();
  KernelRoute(const KernelRoute&) = delete;
  KernelRoute& operator=(const KernelRoute&) = delete;

 private:
  explicit KernelRoute(Rig& rig) : rig_(rig) {}

  Rig& rig_;
};

}  // namespace trelm::bench
