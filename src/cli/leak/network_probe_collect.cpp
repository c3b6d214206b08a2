// The network probe's observations: two echo fetches with the address family forced and one
// system resolver lookup, each in a task of its own under the caller's context.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/host_port.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "cli/leak/network_probe.h"
#include "cli/shared/output.h"
#include "coreapi/client.h"
#include "hostnet/bound_dialer.h"
#include "hostnet/host_lookup.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "leakserve/https_get.h"

namespace trelm::cli {
namespace {

// Caps the echo body that is kept. A longer body is cut rather than refused, so the address check
// in fetchPublicIP sees just the first 128 bytes.
constexpr std::size_t kEchoBodyLimit = 128;

// One task's report: applied to the result by the collector alone.
using probeUpdate = std::function<void(networkProbeResult&)>;

// A queue the three tasks each put one update into; it has room for all of them, so no task
// waits on it.
class updateQueue {
 public:
  // The lock is dropped before the notify, so the woken collector does not run straight into a
  // held mutex.
  void put(probeUpdate update) {
    {
      std::lock_guard lock(mu_);
      updates_.push_back(std::move(update));
    }
    ready_.notify_one();
  }
  // Blocks until an update is there. The predicate covers spurious wakeups and an update put
  // before the wait began. There is no timeout, so each take needs a matching put.
  probeUpdate take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return !updates_.empty(); });
    probeUpdate update = std::move(updates_.front());
    updates_.erase(updates_.begin());
    return update;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<probeUpdate> updates_;
};

std::string dialAddress(const base::URL& url) {
  const std::string port = url.Port();
  return base::JoinHostPort(url.Hostname(),
                            port.empty() ? (url.scheme == "https" ? "443" : "80") : port);
}

// The resolver under the context, its answers as unique texts.
base::Result<std::vector<std::string>> lookupUnder(const base::Context& ctx,
                                                   const std::string& name) {
  auto answer = hostnet::LookupHost(ctx, name);
  if (!answer) return base::Fail(answer.error());
  std::vector<std::string> texts;
  for (const auto& ip : *answer) texts.push_back(ip.String());
  return uniqueStrings(texts);
}

}  // namespace

const networkProbeTargets& defaultNetworkProbeTargets() {
  static const networkProbeTargets targets{.EchoURL = "https://api64.ipify.org",
                                           .DNSName = "www.apple.com"};
  return targets;
}

// The family is forced at the dial, so one URL serves both the "tcp4" and the "tcp6" fetch.
base::Result<std::string> fetchPublicIP(const base::Context& ctx, std::string_view network,
                                        std::string_view url) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  auto socket = hostnet::Dial(ctx, network, dialAddress(*parsed));
  if (!socket) return base::Fail(socket.error());
  auto conn = hostnet::SocketConn::Adopt(std::move(*socket));
  if (!conn) return base::Fail(conn.error());
  auto answer = leakserve::detail::HttpGet(ctx, **conn, *parsed, kEchoBodyLimit);
  (void)(*conn)->Close();
  if (!answer) return base::Fail(answer.error());
  // Checked before the body, so a 429 page that happens to hold an address is reported as a status
  // error and not as an egress address.
  if (answer->status < 200 || answer->status > 299) {
    return base::Fail(base::Errorf("http status {}", answer->status_text));
  }
  const std::string text(base::TrimSpace(answer->body));
  if (!base::ParseAddr(text)) {
    return base::Fail(base::Errorf("response is not an IP address: {}", base::Quote(text)));
  }
  return text;
}

base::IPPrefix runningFakeIPPrefix() {
  auto state = coreapi::FetchRuntimeState(std::string(coreapi::kCoreSocketPath));
  if (!state) return fakeIPPrefixOr(std::nullopt);
  return fakeIPPrefixOr(state->FakeIPCIDR);
}

// Returns after all three tasks have reported. It sets no time limit of its own; a deadline has to
// come with ctx.
networkProbeResult collectNetworkProbe(const base::Context& ctx,
                                       const networkProbeTargets& targets) {
  networkProbeResult result{.IPv4 = {}, .IPv4Err = {}, .IPv6 = {}, .IPv6Err = {}, .IPv6NeverLeft = false,
                            .DNSName = targets.DNSName, .DNSIPs = {}, .DNSErr = {}};
  auto queue = std::make_shared<updateQueue>();
  std::vector<std::thread> tasks;
  // Context, queue and URL are captured by value, so the task does not depend on the caller's
  // references.
  tasks.emplace_back([ctx, queue, url = targets.EchoURL] {
    auto ip = fetchPublicIP(ctx, "tcp4", url);
    // This inner function runs in the collecting thread, so the result has a single writer and
    // needs no lock.
    queue->put([ip](networkProbeResult& r) {
      if (ip) {
        r.IPv4 = *ip;
      } else {
        r.IPv4Err = ip.error().message();
      }
    });
  });
  tasks.emplace_back([ctx, queue, url = targets.EchoURL] {
    auto ip = fetchPublicIP(ctx, "tcp6", url);
    queue->put([ip](networkProbeResult& r) {
      if (ip) {
        r.IPv6 = *ip;
      } else {
        r.IPv6Err = ip.error().message();
        // Kept for IPv6 alone: a failure before anything left the machine counts as no IPv6
        // egress, a later one as not checked.
        r.IPv6NeverLeft = hostnet::DialFailedBeforeLeavingThisMachine(ip.error());
      }
    });
  });
  tasks.emplace_back([ctx, queue, name = targets.DNSName] {
    auto ips = lookupUnder(ctx, name);
    queue->put([ips](networkProbeResult& r) {
      if (ips) {
        r.DNSIPs = *ips;
      } else {
        r.DNSErr = ips.error().message();
      }
    });
  });
  // The count must equal the number of tasks: one more would block forever, one fewer would lose
  // an observation. Arrival order is free, since each update writes its own fields.
  for (int i = 0; i < 3; ++i) queue->take()(result);
  // Destroying a std::thread that is still joinable terminates the process.
  for (auto& task : tasks) task.join();
  return result;
}

}  // namespace trelm::cli
