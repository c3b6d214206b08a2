// A PID namespace inside a test's network namespace, with a reaping init as its first
// process. What runs inside sees only its own processes, so a Guardian never takes the Core
// of a test running beside it for one of its own, and killing the init ends every process
// inside at once. (`unshare` itself as that first process would drop SIGTERM, as any init
// does without a handler; the reaping init is killed with SIGKILL.)
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "wait_until.h"
#include "trelm_test_paths.h"
#include "support/netns.h"

namespace trelm::e2e {

// The first child of `parent` (a program that forks what it runs: unshare, nsenter) within
// 2 s; 0 when none appeared.
inline pid_t FirstChild(pid_t parent) {
  const std::string children = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  pid_t child = 0;
  (void)WaitUntil(
      [&] {
        std::ifstream(children) >> child;
        return child > 0;
      },
      std::chrono::seconds(2));
  return child;
}

class PidNamespace {
 public:
  static base::Result<std::unique_ptr<PidNamespace>> Start(testsupport::NetNamespace& net) {
    base::ProcessSpec spec{.path = "unshare", .args = {"--pid", "--fork", "--kill-child", "--mount-proc", TRELM_REAPING_INIT_PATH}};
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = net.Start(std::move(spec));
    if (!started) return base::Fail(started.error());
    std::unique_ptr<PidNamespace> made(new PidNamespace(std::move(*started)));
    made->init_ = FirstChild(made->holder_->pid());
    if (made->init_ <= 0) return base::Fail(base::Error("the PID namespace's init did not start"));
    // The diagnostics archives that root's commands write go to a folder of the test's own,
    // never into the machine's.
    if (auto logs = made->MountTmpfs("/Library/Logs", 0755); !logs) return base::Fail(logs.error());
    return made;
  }

  // Without an init (it never started), destroying the holder kills unshare and with it
  // whatever it forked.
  ~PidNamespace() {
    if (init_ <= 0) return;
    ::kill(init_, SIGKILL);
    holder_->Wait();
  }
  PidNamespace(const PidNamespace&) = delete;
  PidNamespace& operator=(const PidNamespace&) = delete;

  pid_t init() const { return init_; }

  // Runs argv inside: this PID namespace and the mount and network namespaces of its init.
  base::ProcessSpec Enter(std::vector<std::string> argv) const {
    std::vector<std::string> args = {"--target", std::to_string(init_), "--pid", "--mount", "--net", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return base::ProcessSpec{.path = "nsenter", .args = std::move(args)};
  }

  // A tmpfs of this mount namespace's own on `folder` (made first when missing), so that what
  // runs inside writes there (the Core's log in /var/log, launchd's units) and the machine's
  // folder stays as it was. 01777 is tmpfs's own default.
  base::Status MountTmpfs(const std::string& folder, mode_t mode = 01777) const {
    if (auto made = Run({"mkdir", "-p", folder}); !made) return made;
    return Run({"mount", "-t", "tmpfs", "-o", fmt::format("mode={:o}", mode), "tmpfs", folder});
  }

  // A /tmp of this mount namespace's own, in which each of the test's folders in `kept` (its
  // TempDirs, which the processes inside read) stays at its path and shares its files with the
  // machine; one outside /tmp is reachable as it is. The source and build trees are kept too,
  // so that a clone under /tmp still finds the programs it runs. The tmpfs is put together on
  // a folder of the machine's /tmp, where the kept folders can still be bound into it, and
  // then moved over /tmp.
  base::Status MountPrivateTmp(std::vector<std::string> kept) const {
    kept.insert(kept.begin(), {TRELM_SOURCE_DIR, TRELM_BINARY_DIR});
    const base::TempDir assembly;
    std::vector<std::string> argv = {
        "sh", "-c",
        "set -e; a=$1; shift; mount -t tmpfs -o mode=1777 tmpfs \"$a\"; "
        "for k; do case $k in /tmp/*) mkdir -p \"$a/${k#/tmp/}\"; mount --bind \"$k\" \"$a/${k#/tmp/}\";; esac; done; "
        "mount --move \"$a\" /tmp",
        "sh", assembly.path()};
    argv.insert(argv.end(), kept.begin(), kept.end());
    return Run(argv);
  }

  // What an installed Mac holds, private to this namespace: launchd's units, the logs, the
  // installed executable (a link to the one under test) and root's configuration, copied from
  // `config` with `mode`, in folders the owner may enter.
  base::Status InstallLikeAMac(const std::string& config, mode_t mode) const {
    for (const char* folder : {"/var/log", "/Library/LaunchDaemons", "/usr/local/bin"}) {
      if (auto mounted = MountTmpfs(folder, 0755); !mounted) return mounted;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ln", "-s", TRELM_EXE_PATH, "/usr/local/bin/trelm"},
        {"cp", config, "/etc/trelm/config.yaml"},
        {"chmod", fmt::format("{:o}", mode), "/etc/trelm/config.yaml"},
        {"chmod", "0755", "/etc/trelm", "/var/run/trelm", "/var/lib/trelm"},
    };
    for (const auto& step : steps) {
      if (auto ran = Run(step); !ran) return ran;
    }
    return {};
  }

  // Runs fn on a thread of this process that has entered the network and mount namespaces of
  // the init, so that fn reaches the sockets and files of what runs inside by the paths they
  // use. A thread may enter a mount namespace once it no longer shares its file system view.
  base::Status RunAlongside(const std::function<void()>& fn) const {
    const std::string net = fmt::format("/proc/{}/ns/net", init_);
    const std::string mnt = fmt::format("/proc/{}/ns/mnt", init_);
    const int net_fd = ::open(net.c_str(), O_RDONLY | O_CLOEXEC);
    const int mnt_fd = net_fd < 0 ? -1 : ::open(mnt.c_str(), O_RDONLY | O_CLOEXEC);
    int entered_errno = mnt_fd < 0 ? errno : 0;
    std::thread alongside([&] {
      if (entered_errno != 0) return;
      if (::setns(net_fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_FS) != 0 || ::setns(mnt_fd, CLONE_NEWNS) != 0) {
        entered_errno = errno;
        return;
      }
      fn();
    });
    alongside.join();
    if (net_fd >= 0) ::close(net_fd);
    if (mnt_fd >= 0) ::close(mnt_fd);
    if (entered_errno != 0) {
      return base::Fail(base::Errorf("entering the namespaces of PID {}: {}", init_, base::ErrnoError(entered_errno)));
    }
    return base::Ok();
  }

  // Binds /etc/resolv.conf inside to `file`. The stand-in replaces its resolver file by a
  // rename, which leaves a binding on the old file: binding again after each rewrite follows the
  // file it wrote last. The old binding must be unmounted first (nothing mounts over a file
  // that is gone), and a name looked up between the unmount and the mount would go to this
  // machine's own resolver outside the tunnel: so a copy of `file`, written in place while it
  // is covered, lies under the binding and is what shows in that moment.
  base::Status BindResolverFile(const std::string& file) {
    auto text = base::ReadFile(file);
    if (!text) return base::Fail(text.error());
    const bool first = resolver_under_.empty();
    if (first) resolver_under_ = file + ".under";
    std::ofstream(resolver_under_, std::ios::trunc) << *text;
    if (first) {
      if (auto bound = Run({"mount", "--bind", resolver_under_, "/etc/resolv.conf"}); !bound) return bound;
    } else if (auto unbound = Run({"umount", "/etc/resolv.conf"}); !unbound) {
      return unbound;
    }
    return Run({"mount", "--bind", file, "/etc/resolv.conf"});
  }

 private:
  explicit PidNamespace(std::unique_ptr<base::Process> holder) : holder_(std::move(holder)) {}

  // Runs argv inside to its end within 30 s; an error with its output unless it succeeds.
  base::Status Run(const std::vector<std::string>& argv) const {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto ran = base::RunProcess(ctx, Enter(argv).Combined());
    cancel();
    if (!ran) return base::Fail(ran.error());
    if (!ran->Success()) {
      return base::Fail(base::Errorf("{} inside the PID namespace: {}", base::JoinStrings(argv, " "),
                                     base::TrimSpace(ran->output)));
    }
    return {};
  }

  std::unique_ptr<base::Process> holder_;
  pid_t init_ = 0;
  // The copy under the resolver binding, once it is in place.
  std::string resolver_under_;
};

}  // namespace trelm::e2e
