#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "base/system_error.h"

namespace trelm::testsupport {
namespace {

constexpr char kMountDir[] = "/run/trelmtest-mnt";
constexpr char kMountLockPath[] = "/run/trelmtest-mnt.lock";
constexpr char kEtcChangesSuffix[] = ".etc";
constexpr char kStandinStatePath[] = "/var/run/macos-standin";

std::string NetnsPath(const std::string& name) { return "/run/netns/" + name; }

base::Result<base::ProcessResult> RunBounded(base::ProcessSpec spec,
                                             std::chrono::milliseconds timeout) {
  const std::string program = spec.path;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto result = base::RunProcess(ctx, std::move(spec));
  cancel();
  if (!result) return result;
  if (result->context_ended) {
    return base::Fail(base::Errorf("{} did not finish within {}ms", program, timeout.count()));
  }
  return result;
}

base::Result<std::string> Checked(base::Result<base::ProcessResult> result,
                                  const std::vector<std::string>& argv) {
  if (!result) return base::Fail(result.error());
  if (!result->Success()) {
    return base::Fail(base::Errorf("{}: {}: {}", base::JoinStrings(argv, " "),
                                   result->Exit().error(), base::TrimSpace(result->output)));
  }
  return std::move(result->output);
}

base::ProcessSpec CombinedSpec(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.path = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.Combined();
  return spec;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes namespaces (and their pinned mount namespaces) of test processes that are gone.
void RemoveStale() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNamespacePrefix)) continue;
    const std::string rest = name.substr(kNamespacePrefix.size());
    const pid_t pid = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    if (pid <= 0 || ProcessAlive(pid)) continue;
    (void)HostExec({"ip", "netns", "delete", name});
  }
  for (const auto& entry : std::filesystem::directory_iterator(kMountDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNamespacePrefix)) continue;
    const pid_t pid =
        static_cast<pid_t>(std::atol(name.substr(kNamespacePrefix.size()).c_str()));
    if (pid <= 0 || ProcessAlive(pid)) continue;
    (void)HostExec({"umount", entry.path().string()});
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// The first tests of a run on a fresh machine start together, and both `ip netns add` and
// our own folder make their folder a mount point the first time. Two processes doing that
// at once stack two bind mounts, and a namespace pinned on the lower one vanishes from view
// (a test then fails at once on a namespace file that reads empty). Every change of those
// mounts happens under this lock, held by the whole machine's test processes.
class MountFolderLock {
 public:
  MountFolderLock() : fd_(::open(kMountLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~MountFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MountFolderLock(const MountFolderLock&) = delete;
  MountFolderLock& operator=(const MountFolderLock&) = delete;

 private:
  int fd_;
};

base::Result<std::string> AddNamespace(const std::string& name) {
  MountFolderLock lock;
  return HostExec({"ip", "netns", "add", name});
}

// Makes our folder of pinned mount namespaces a private mount point of its own.
base::Status MakeMountFolderPrivate() {
  MountFolderLock lock;
  auto mounts = HostExec({"findmnt", "-n", "-o", "PROPAGATION", kMountDir});
  if (!mounts) {
    if (auto bound = HostExec({"mount", "--bind", kMountDir, kMountDir}); !bound) {
      return base::Fail(bound.error());
    }
  }
  if (auto made = HostExec({"mount", "--make-private", kMountDir}); !made) {
    return base::Fail(made.error());
  }
  return {};
}

std::string NextName() {
  static std::atomic<int> counter{0};
  return fmt::format("{}{}-{}", kNamespacePrefix, ::getpid(), counter++);
}

}  // namespace

void SkipUnlessRoot() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces";
  auto listed = HostExec({"ip", "netns", "list"});
  if (!listed) GTEST_SKIP() << "ip netns is unavailable: " << listed.error().message();
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
}

base::Result<std::string> HostExec(std::vector<std::string> argv) {
  return Checked(RunBounded(CombinedSpec(argv), kCommandTimeout), argv);
}

base::Result<std::unique_ptr<NetNamespace>> NetNamespace::Create(Options options) {
  RemoveStale();
  const std::string name = NextName();
  if (auto added = AddNamespace(name); !added) {
    return base::Fail(base::Wrap(added.error(), "create network namespace"));
  }
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (auto up = ns->Exec({"ip", "link", "set", "lo", "up"}); !up) return base::Fail(up.error());
  if (options.system_paths) {
    if (auto mounted = ns->SetUpSystemPaths(); !mounted) return base::Fail(mounted.error());
  }
  return ns;
}

// Pins a private mount namespace in a file (its folder must itself be a private mount) and
// mounts a tmpfs on each system path inside it.
base::Status NetNamespace::SetUpSystemPaths() {
  std::error_code ec;
  std::filesystem::create_directories(kMountDir, ec);
  mount_file_ = fmt::format("{}/{}", kMountDir, name_);
  for (const auto& path : kSystemPaths) std::filesystem::create_directories(path, ec);
  if (auto made = MakeMountFolderPrivate(); !made) return base::Fail(made.error());
  { std::ofstream touch(mount_file_); }
  if (auto pinned = HostExec({"unshare", "--mount=" + mount_file_, "--propagation", "private",
                              "true"});
      !pinned) {
    return base::Fail(pinned.error());
  }
  // What runs inside may change /etc (a DNS takeover rewrites the resolver file) and the
  // macOS stand-in's state: /etc becomes an overlay whose changes stay in a folder of this
  // namespace's own, and the stand-in's state a fresh tmpfs, so the machine's files and
  // other tests' namespaces never see them.
  const std::string etc_changes = mount_file_ + kEtcChangesSuffix;
  std::filesystem::create_directories(etc_changes + "/upper", ec);
  std::filesystem::create_directories(etc_changes + "/work", ec);
  if (auto layered = HostExec({"nsenter", "--mount=" + mount_file_, "mount", "-t", "overlay", "overlay", "-o",
                               "lowerdir=/etc,upperdir=" + etc_changes + "/upper,workdir=" + etc_changes + "/work",
                               "/etc"});
      !layered) {
    return base::Fail(layered.error());
  }
  std::vector<std::string> private_paths = kSystemPaths;
  private_paths.emplace_back(kStandinStatePath);
  for (const auto& path : private_paths) {
    std::filesystem::create_directories(path, ec);
    if (auto mounted = HostExec({"nsenter", "--mount=" + mount_file_, "mount", "-t", "tmpfs",
                                 "-o", "mode=0755", "tmpfs", path});
        !mounted) {
      return base::Fail(mounted.error());
    }
  }
  std::vector<std::string> make_inside = {"nsenter", "--mount=" + mount_file_, "mkdir", "-p"};
  make_inside.insert(make_inside.end(), kLibraryFolders.begin(), kLibraryFolders.end());
  if (auto made = HostExec(make_inside); !made) return base::Fail(made.error());
  return base::Ok();
}

NetNamespace::~NetNamespace() {
  if (!mount_file_.empty()) {
    (void)HostExec({"umount", mount_file_});
    std::error_code ec;
    std::filesystem::remove(mount_file_, ec);
    std::filesystem::remove_all(mount_file_ + kEtcChangesSuffix, ec);
  }
  // Deleting the namespace also removes the veth pairs with an end inside it.
  (void)HostExec({"ip", "netns", "delete", name_});
}

base::ProcessSpec NetNamespace::Wrap(base::ProcessSpec spec) const {
  std::vector<std::string> args = {"--net=" + NetnsPath(name_)};
  if (!mount_file_.empty()) args.push_back("--mount=" + mount_file_);
  args.push_back("--");
  args.push_back(spec.path);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.path = "nsenter";
  spec.args = std::move(args);
  return spec;
}

base::Result<base::ProcessResult> NetNamespace::Run(base::ProcessSpec spec,
                                                    std::chrono::milliseconds timeout) {
  return RunBounded(Wrap(std::move(spec)), timeout);
}

base::Result<std::string> NetNamespace::Exec(std::vector<std::string> argv,
                                             std::chrono::milliseconds timeout) {
  return Checked(Run(CombinedSpec(argv), timeout), argv);
}

base::Result<std::unique_ptr<base::Process>> NetNamespace::Start(base::ProcessSpec spec) {
  return base::Process::Start(base::Context::Background(), Wrap(std::move(spec)));
}

base::Status NetNamespace::RunInside(const std::function<void()>& fn) {
  const int fd = ::open(NetnsPath(name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", NetnsPath(name_), errno));
  int setns_errno = 0;
  // setns changes only the calling thread, so the test's own threads stay where they are.
  std::thread inside([&] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      setns_errno = errno;
      return;
    }
    fn();
  });
  inside.join();
  ::close(fd);
  if (setns_errno != 0) {
    return base::Fail(base::Errorf("setns {}: {}", name_, base::ErrnoError(setns_errno)));
  }
  return base::Ok();
}

ThreadInOwnNamespace::ThreadInOwnNamespace() {
  auto created = NetNamespace::Create();
  if (!created) {
    entered_ = base::Fail(created.error());
    return;
  }
  ns_ = std::move(*created);
  home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_fd_ < 0) {
    entered_ = base::Fail(base::PathError("open", "/proc/thread-self/ns/net", errno));
    return;
  }
  const int fd = ::open(NetnsPath(ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    entered_ = base::Fail(base::PathError("open", NetnsPath(ns_->name()), errno));
    return;
  }
  if (::setns(fd, CLONE_NEWNET) != 0) {
    entered_ = base::Fail(base::Errorf("setns {}: {}", ns_->name(), base::ErrnoError(errno)));
  }
  ::close(fd);
}

ThreadInOwnNamespace::~ThreadInOwnNamespace() {
  if (home_fd_ < 0) return;
  // Back home before the namespace is removed, or the thread would keep it alive unnamed.
  if (entered_ && ::setns(home_fd_, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "setns back: " << base::ErrnoError(errno).message();
  }
  ::close(home_fd_);
}

base::Status NetNamespace::AddVeth(const VethEnd& inside, const VethEnd& outside,
                                   NetNamespace* peer) {
  auto step = [](base::Result<std::string> done) -> base::Status {
    if (!done) return base::Fail(done.error());
    return base::Ok();
  };
  if (auto made = step(Exec({"ip", "link", "add", inside.name, "type", "veth", "peer", "name",
                             outside.name}));
      !made) {
    return made;
  }
  // A pid names the namespace that process is in: this test's own.
  const std::string target = peer != nullptr ? peer->name() : std::to_string(::getpid());
  if (auto moved = step(Exec({"ip", "link", "set", outside.name, "netns", target})); !moved) {
    return moved;
  }
  auto configure = [&](const VethEnd& end, auto exec) -> base::Status {
    if (!end.address.empty()) {
      if (auto added = step(exec({"ip", "addr", "add", end.address, "dev", end.name})); !added) {
        return added;
      }
    }
    return step(exec({"ip", "link", "set", end.name, "up"}));
  };
  if (auto done = configure(inside, [&](std::vector<std::string> argv) { return Exec(argv); });
      !done) {
    return done;
  }
  return configure(outside, [&](std::vector<std::string> argv) {
    return peer != nullptr ? peer->Exec(argv) : HostExec(argv);
  });
}

}  // namespace trelm::testsupport
