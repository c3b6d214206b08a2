/*
 * Opens the panel by starting the separate trelm-tray program. runPanel checks the words, the
 * platform and the user, has findTrelmTray look for the program, and passes its path to
 * deps.launch, which by default is launchTrelmTray. That one starts the program with its standard
 * error in a temporary log, waits briefly, and takes a program that is still running as success.
 * Platform, user and file lookups come in through panelDeps, so the decisions here can be
 * exercised without a desktop.
 */
#include "cli/setup/panel.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/defer.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

extern char** environ;

namespace trelm::cli {
namespace {

// Upper limit on how much of the tray's log can end up in an error message.
constexpr std::size_t kLogReadBytes = 4096;

std::string windowChoices() {
  // Leaves the last name out so that it can follow "or". This needs panelWindows to have at least
  // one entry.
  std::vector<std::string> first(panelWindows.begin(), panelWindows.end() - 1);
  return fmt::format("{} or {}", base::JoinStrings(first, ", "), panelWindows.back());
}

std::string oneWindowText() {
  return "trelm panel opens the card panel, or one window: " + windowChoices();
}

bool isPanelWindow(const std::string& word) {
  return std::find(panelWindows.begin(), panelWindows.end(), word) != panelWindows.end();
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // stat follows symlinks, so a link to a program counts. One execute bit of the three is enough,
  // which does not prove that this user may run it.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// An open temporary log, removed and closed when it goes.
struct trayLog {
  int fd = -1;
  std::string path;
  // A tray that is still running is not disturbed by this: it holds its own descriptor, and an
  // unlinked file lives on until the last one closes. The log is handed around by unique_ptr so
  // that this runs once per descriptor.
  ~trayLog() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Result<std::unique_ptr<trayLog>> createTrayLog() {
  std::error_code failed;
  std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
  if (failed) folder = "/tmp";
  std::string name = (folder / "trelm-panel-XXXXXX.log").string();
  // The 4 is the length of ".log", which mkstemps keeps while it replaces the six X before it. It
  // writes the final name into `name`, so the path is copied only afterwards.
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) {
    return base::Fail(
        base::Errorf("could not start trelm-tray: create its log: {}", std::strerror(errno)));
  }
  auto log = std::make_unique<trayLog>();
  log->fd = fd;
  log->path = name;
  return log;
}

std::string readLogStart(int fd) {
  std::string text(kLogReadBytes, '\0');
  // The child shares this descriptor's file offset, which its writes have moved to the end. pread
  // reads from 0 whatever the offset is.
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  // A failed read gives -1 and is treated like an empty log.
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

base::Result<pid_t> spawnInNewSession(const std::string& path, const std::vector<std::string>& args,
                                      int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Frees both objects on the error return as well as on success.
  base::Defer release([&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  });
  // The child gets no terminal input and its normal output is dropped; only standard error is
  // kept, in the log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // With a session of its own the tray is detached from this terminal, so a Ctrl-C here does not
  // reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, so they are collected only once it is complete; adding to it
  // later could move the strings and leave them dangling.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, hence strerror(failed) and not errno. It does not
  // search PATH, so `path` has to lead to the file.
  const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  if (failed != 0) {
    return base::Fail(base::Errorf("could not start trelm-tray: {}", std::strerror(failed)));
  }
  return pid;
}

// The child's exit status when it ended within `wait`; none while it still runs.
std::optional<int> exitWithin(pid_t pid, base::Duration wait) {
  // A pidfd becomes readable when its process ends, so poll returns at that moment or after
  // `wait`, whichever comes first. Where no pidfd can be had, the status is checked at once.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ready{.fd = pidfd, .events = POLLIN, .revents = 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    (void)::poll(&ready, 1, static_cast<int>(limit.count()));
    ::close(pidfd);
  }
  int status = 0;
  // WNOHANG makes waitpid return 0 for a child that is still running, which becomes "none". For
  // one that has ended, this call also reaps it.
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return status;
}

std::string exitText(int status) {
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return fmt::format("exit status {}", WEXITSTATUS(status));
}

}  // namespace

panelDeps defaultPanelDeps(std::string platform) {
  return panelDeps{
      .platform = std::move(platform),
      .euid = ::geteuid(),
      .executable = []() -> std::optional<std::string> {
        std::error_code failed;
        auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
        if (failed) return std::nullopt;
        return self.string();
      },
      .resolveSymlinks = [](const std::string& path) -> std::optional<std::string> {
        std::error_code failed;
        auto resolved = std::filesystem::canonical(path, failed);
        if (failed) return std::nullopt;
        return resolved.string();
      },
      .lookPath = [](const std::string& name) -> std::optional<std::string> {
        auto found = base::LookPath(name);
        if (!found) return std::nullopt;
        return *found;
      },
      .isExecutable = isExecutableFile,
      .launch =
          [](const std::string& path, const std::vector<std::string>& args) {
            // The tray has two seconds to fail; after that it counts as started.
            return launchTrelmTray(path, args, std::chrono::seconds(2));
          },
  };
}

std::optional<std::string> findTrelmTray(const panelDeps& deps) {
  // Only `executable` may be left empty; the other functions are called without a check.
  if (auto self = deps.executable ? deps.executable() : std::nullopt) {
    const std::filesystem::path own_dir = std::filesystem::path(*self).parent_path();
    std::vector<std::filesystem::path> folders;
    if (auto resolved = deps.resolveSymlinks(*self)) {
      const auto resolved_dir = std::filesystem::path(*resolved).parent_path();
      // For /usr/local/bin/trelm linking to /opt/trelm/bin/trelm, the search goes through
      // /opt/trelm/bin, then /usr/local/bin, then PATH. When both folders are the same it is
      // looked at once.
      if (resolved_dir != own_dir) folders.push_back(resolved_dir);
    }
    folders.push_back(own_dir);
    for (const auto& folder : folders) {
      const std::string candidate = (folder / "trelm-tray").string();
      if (deps.isExecutable(candidate)) return candidate;
    }
  }
  return deps.lookPath("trelm-tray");
}

base::Status runPanel(const std::vector<std::string>& args, const panelDeps& deps) {
  // The words are checked before the platform, so a mistyped window name gets the same answer on
  // every system.
  if (args.size() > 1) return base::Fail(base::Error(oneWindowText()));
  if (args.size() == 1 && !isPanelWindow(args.front())) {
    return base::Fail(base::Errorf(
        "unknown window {}. {}", base::Quote(base::CutForMessage(args.front())), oneWindowText()));
  }
  if (deps.platform == "darwin") {
    return base::Fail(base::Error(
        "trelm panel is for Linux desktops; on macOS the same panel opens from the trelm menu bar "
        "app"));
  }
  if (deps.platform == "windows") {
    return base::Fail(base::Error(
        "trelm panel is for Linux desktops; on Windows the same windows open from the trelm tray "
        "icon"));
  }
  // Comes before the search for the tray, so that root is told about sudo and not that a package
  // is absent.
  if (deps.euid == 0) {
    return base::Fail(base::Error(
        "trelm panel must not be run under sudo: the window belongs to your desktop session, and "
        "it talks to trelm's background service as you (the owner), not as root.\nRun it again "
        "without sudo: trelm panel"));
  }
  auto tray = findTrelmTray(deps);
  if (!tray) {
    return base::Fail(base::Error(
        "trelm-tray is not installed. The panel window ships in the trelm-tray package for Linux "
        "desktops (trelm-tray_<version>_amd64.deb); servers and routers do not need it. Install "
        "that package, then run trelm panel again."));
  }
  // Without a word this passes "--open panel"; with "rules" it passes "--open rules".
  return deps.launch(*tray, {"--open", args.empty() ? "panel" : args.front()});
}

base::Status launchTrelmTray(const std::string& path, const std::vector<std::string>& args,
                             base::Duration wait) {
  auto log = createTrayLog();
  if (!log) return base::Fail(log.error());
  auto pid = spawnInNewSession(path, args, (*log)->fd);
  if (!pid) return base::Fail(pid.error());
  auto status = exitWithin(*pid, wait);
  // No status means the tray still runs after `wait`. That and an exit with 0 are both success;
  // another exit code or a signal is a failure.
  if (!status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return base::Ok();
  // Read while `log` is still alive, since its end closes and removes the file. What the tray
  // wrote is preferred; if that is blank, the message falls back to text such as "exit status 1".
  const std::string logged(base::TrimSpace(readLogStart((*log)->fd)));
  if (!logged.empty()) return base::Fail(base::Errorf("trelm-tray did not start: {}", logged));
  return base::Fail(base::Errorf("trelm-tray did not start: {}", exitText(*status)));
}

}  // namespace trelm::cli
