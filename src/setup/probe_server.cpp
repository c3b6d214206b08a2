/*
 * Measures how fast a temporary proxy tunnel for a link first becomes healthy. ProbeServer builds
 * the tunnel and hands it to RunProbe, which takes the data directory's turn when the tunnel names
 * a lock file, starts the tunnel, polls its health and tears it down. One deadline, fixed when
 * RunProbe begins, covers both the wait for the turn and the health checks. The turn is held until
 * the probe's configuration file is gone, because sing-box probes of one data directory share that
 * file's path.
 */
#include "setup/probe_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/defer.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "embedded/embedded.h"
#include "linkkind/kind.h"
#include "provision/provision.h"
#include "setup/probe_server_internal.h"
#include "tunnel/brook.h"
#include "tunnel/link_internal.h"
#include "tunnel/tunnel.h"

namespace trelm::setup {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(300);
constexpr auto kTurnPoll = std::chrono::milliseconds(50);

base::Error TimedOut(base::Duration timeout, std::string_view why) {
  return base::Errorf("no connection within {} ({})", base::FormatDuration(timeout), why);
}

// The probe's turn on its data directory: an exclusive lock on turn_lock, tried until the
// deadline. -1 with a failure when it could not be had.
base::Result<int> TakeTurn(const std::string& turn_lock, Clock::time_point deadline, base::Duration timeout) {
  // O_CLOEXEC matters for the lock: a flock belongs to the open file description, so a child
  // process that inherited the descriptor would keep the turn after this one closes it. O_NOFOLLOW
  // makes the open fail when the lock path is a symbolic link.
  const int fd = ::open(turn_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", turn_lock, errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // Saved at once, since close below may overwrite errno.
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return base::Fail(base::PathError("lock", turn_lock, err));
    }
    // Checked after the attempt, so even a deadline already past gets one try at a free lock.
    if (Clock::now() >= deadline) {
      ::close(fd);
      return base::Fail(TimedOut(timeout, "another probe of this data directory was still running"));
    }
    std::this_thread::sleep_for(kTurnPoll);
  }
}

// Asks for health every tick until the deadline; the time-out's message names the tunnel's
// most recent error, its credentials hidden, when it has one.
base::Result<std::int64_t> WaitForHealth(tunnel::Tunnel& probe_tunnel, const std::string& link,
                                         Clock::time_point start, Clock::time_point deadline,
                                         base::Duration timeout) {
  // Ticks count from the probe's start, not from when the turn was had; those that passed during
  // that wait are asked without sleeping. The deadline itself is no tick: 900 ms gives checks at
  // 300 and 600, and 300 ms or less gives none.
  for (auto tick = start + kTick; tick < deadline; tick += kTick) {
    std::this_thread::sleep_until(tick);
    if (probe_tunnel.Healthy()) return probe_tunnel.Stats().LatencyMS;
  }
  std::this_thread::sleep_until(deadline);
  const std::string last_error = probe_tunnel.Stats().LastError;
  if (last_error.empty()) return base::Fail(TimedOut(timeout, "check the server, the password, and your network"));
  const std::string redacted = tunnel::detail::redactError(base::Error(last_error), link).message();
  return base::Fail(TimedOut(timeout, "most recent error: " + redacted));
}

}  // namespace

namespace detail {

base::Result<singboxout::Constructor> SingboxProbeConstructor(std::string_view kind) {
  if (kind == linkkind::kVmess) return singboxout::NewVmess;
  if (kind == linkkind::kTrojan) return singboxout::NewTrojan;
  if (kind == linkkind::kReality) return singboxout::NewReality;
  if (kind == linkkind::kHysteria2) return singboxout::NewHysteria2;
  if (kind == linkkind::kShadowsocks) return singboxout::NewShadowsocks;
  return base::Fail(base::Errorf("setup cannot probe this transport engine: {}", kind));
}

}  // namespace detail

base::Result<ProbeTunnel> BuildProbeTunnel(const std::string& data_dir, const std::string& link,
                                           const std::string& probe, const ProbeExecutables& executables) {
  const std::string kind = linkkind::Kind(link);
  if (kind == linkkind::kBrook) {
    auto brook = provision::EnsureBrook({.data_dir = data_dir, .override_path = executables.brook,
                                         .carried = embedded::Brook(),
                                         .carried_version = std::string(base::TrimSpace(embedded::BrookVersion())),
                                         .download_url = "", .sha256 = ""});
    if (!brook) return base::Fail(brook.error());
    auto built = tunnel::NewBrook(*brook, link, probe, "");
    if (!built) return base::Fail(built.error());
    // RunProbe calls cleanup without testing it, so it has to be callable even with nothing to
    // remove.
    return ProbeTunnel{.tunnel = std::move(*built), .cleanup = [] {}, .turn_lock = ""};
  }
  // Chosen before the core is provisioned, so an unsupported kind fails without touching the data
  // directory.
  auto construct = detail::SingboxProbeConstructor(kind);
  if (!construct) return base::Fail(construct.error());
  auto singbox = provision::EnsureSingbox({.data_dir = data_dir, .override_path = executables.singbox,
                                           .carried = embedded::Singbox(),
                                           .carried_version = std::string(base::TrimSpace(embedded::SingboxVersion())),
                                           .download_url = "", .sha256 = ""});
  // A build without the core gets a sentence naming the link's kind; the original error stays
  // attached as the cause.
  if (!singbox && base::Is(singbox.error(), provision::ErrCoreNotCarried)) {
    base::Error missing(provision::MissingCoreSentence(kind, "sing-box"));
    return base::Fail(std::move(missing.WithCause(singbox.error())));
  }
  if (!singbox) return base::Fail(singbox.error());
  const std::string conf_path = data_dir + "/sing-box-probe.json";
  auto built = (*construct)(*singbox, link, probe, conf_path, "");
  if (!built) return base::Fail(built.error());
  // The path is captured by value because the cleanup runs after this function has returned. A
  // failed unlink is ignored.
  return ProbeTunnel{.tunnel = std::move(*built),
                     .cleanup = [conf_path] { (void)::unlink(conf_path.c_str()); },
                     .turn_lock = data_dir + "/sing-box-probe.lock"};
}

base::Result<std::int64_t> RunProbe(ProbeTunnel built, const std::string& link, base::Duration timeout) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
  int turn = -1;
  // Closing the descriptor releases the lock. This runs on return, so after Stop and cleanup, and
  // the next probe cannot have its configuration file removed by this one.
  base::Defer release([&] {
    if (turn >= 0) ::close(turn);
  });
  if (!built.turn_lock.empty()) {
    auto taken = TakeTurn(built.turn_lock, deadline, timeout);
    if (!taken) {
      // The tunnel was never started, so it is discarded, not stopped. Cleanup is skipped: the
      // file at that path belongs to the probe holding the turn.
      built.tunnel->Discard();
      return base::Fail(taken.error());
    }
    turn = *taken;
  }
  built.tunnel->Start();
  auto latency = WaitForHealth(*built.tunnel, link, start, deadline, timeout);
  // The core is stopped before its configuration file is removed, on success and time-out alike.
  built.tunnel->Stop();
  built.cleanup();
  return latency;
}

// The time limit starts inside RunProbe, so time spent provisioning the core does not count
// against it.
base::Result<std::int64_t> ProbeServer(const std::string& data_dir, const std::string& link, const std::string& probe,
                                       base::Duration timeout, const ProbeExecutables& executables) {
  auto built = BuildProbeTunnel(data_dir, link, probe, executables);
  if (!built) return base::Fail(built.error());
  return RunProbe(std::move(*built), link, timeout);
}

}  // namespace trelm::setup
