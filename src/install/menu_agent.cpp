/*
 * Installs the menu application's login agent for one user and removes that user's older agent and
 * per-user copy of the application. Both entry points open the home folder and then walk down one
 * name at a time, each folder opened relative to its parent's descriptor, which ownedFD holds
 * until the function returns. writeMenuAgent compares the agent on disk with the generated text
 * and replaces it only if they differ. removeLegacyUserApp deletes only after the folder's
 * identity and its Info.plist have been checked.
 */
#include "install/menu_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <utility>
#include <algorithm>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/system_error.h"
#include "install/app_bundle.h"
#include "install/darwin_open.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_tree.h"
#include "install/darwin_write.h"
#include "install/guardian_unit.h"

namespace trelm::install {
namespace {

// A descriptor closed when it goes out of scope.
class ownedFD {
 public:
  explicit ownedFD(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so just one object closes the descriptor when it is returned through
  // a Result.
  ownedFD(ownedFD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ownedFD& operator=(ownedFD&&) = delete;
  ~ownedFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool missing(const base::Error& err) { return base::IsErrno(err, ENOENT); }

// The folder `name` under `parent`, created with 0755 and given to the user when missing.
base::Result<ownedFD> userFolder(int parent, std::string_view name, const consoleUser& user,
                                 const std::string& path) {
  auto opened = openDarwinDirAt(parent, name);
  if (opened) return ownedFD(opened->fd);
  // Only ENOENT leads to creation. Any other failure, such as a link or a file under that name, is
  // reported and left alone.
  if (!missing(opened.error())) return base::Fail(base::Errorf("建目录 {}: {}", path, opened.error()));
  auto made = createDarwinDirAt(parent, name, 0755);
  if (!made) return base::Fail(base::Errorf("建目录 {}: {}", path, made.error()));
  ownedFD fd(made->fd);
  // Ownership is changed through the descriptor of the new folder, so renaming something else into
  // its place cannot redirect the chown.
  if (darwinCalls().fchown(fd.get(), static_cast<uid_t>(user.uid), static_cast<gid_t>(user.gid)) != 0) {
    return base::Fail(base::Errorf("chown {}: {}", path, base::ErrnoError(errno)));
  }
  return fd;
}

// The agent already there with this text, this owner and mode 0644.
bool agentCurrent(int agents, const consoleUser& user, std::string_view text) {
  // Any failure to open counts as not current, which sends the caller on to replace the agent.
  auto opened = openDarwinFileAt(agents, kMenuAgentPlist);
  if (!opened) return false;
  ownedFD fd(opened->fd);
  const auto& st = opened->st;
  // The mask keeps the setuid, setgid and sticky bits, so 04644 does not pass for 0644. Requiring
  // equal sizes first means the read below needs no more than text.size() bytes.
  if (st.st_uid != static_cast<uid_t>(user.uid) || st.st_gid != static_cast<gid_t>(user.gid) ||
      (st.st_mode & 07777) != 0644 || static_cast<std::size_t>(st.st_size) != text.size()) {
    return false;
  }
  std::string have(text.size(), '\0');
  return ::pread(fd.get(), have.data(), have.size(), 0) == static_cast<ssize_t>(have.size()) &&
         have == text;
}

std::string tempAgentName() {
  std::random_device random;
  // The random number is padded to eight hex digits: 42 gives a name ending in ".0000002a".
  return fmt::format(".{}.{:08x}", kMenuAgentPlist, random());
}

// A new file beside the agent, owned by the user, renamed over whatever has the agent's name
// (a planted link is replaced itself, never followed).
base::Status replaceAgent(int agents, const consoleUser& user, std::string_view text) {
  const std::string temp = tempAgentName();
  auto written = writeDarwinFileAt(agents, temp, text, 0644);
  if (!written) return base::Fail(written.error());
  // From here on an early return deletes the temporary file; only a completed rename dismisses
  // this.
  base::Defer remove_temp([&] { (void)darwinCalls().unlinkat(agents, temp.c_str(), 0); });
  auto opened = openDarwinFileAt(agents, temp);
  if (!opened) return base::Fail(opened.error());
  ownedFD fd(opened->fd);
  // The file is reopened by name in a folder the user can change, so it must be the very file just
  // written before its owner is changed.
  if (!darwinIdentity(opened->st).same(*written)) return base::Fail(base::Error("new agent file was substituted"));
  if (darwinCalls().fchown(fd.get(), static_cast<uid_t>(user.uid), static_cast<gid_t>(user.gid)) != 0) {
    return base::Fail(base::Errorf("chown: {}", base::ErrnoError(errno)));
  }
  // Owner and content are settled and flushed before the rename, so the agent's name does not come
  // to stand for a half-written file or one still owned by root.
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError(errno));
  if (::renameat(agents, temp.c_str(), agents, std::string(kMenuAgentPlist).c_str()) != 0) {
    return base::Fail(base::PathError("rename", temp, errno));
  }
  remove_temp.Dismiss();
  return base::Ok();
}

base::Result<ownedFD> openHome(const consoleUser& user) {
  auto home = openDarwinAbsoluteDir(user.home);
  if (!home) return base::Fail(home.error());
  return ownedFD(home->fd);
}

}  // namespace

std::string MenuAgentPlistText(std::string_view menu_executable, std::string_view log_dir) {
  const auto str = [](std::string_view indent, std::string_view value) {
    // Values are escaped because a path may hold characters XML reserves: a plain "&" would make
    // the whole plist unreadable.
    return std::string(indent) + "<string>" + writeXMLEscaped(value) + "</string>\n";
  };
  const std::string logs(log_dir);
  std::string text = std::string(kPlistPrologue);
  text += "  <key>Label</key>\n";
  text += str("  ", kMenuAgentLabel);
  text += "  <key>ProgramArguments</key>\n  <array>\n";
  text += str("    ", menu_executable);
  // With SuccessfulExit false, launchd starts the menu again after a failed exit but leaves it
  // closed after a normal quit.
  text +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n  <true/>\n"
      "  <key>KeepAlive</key>\n  <dict>\n"
      "    <key>SuccessfulExit</key>\n    <false/>\n  </dict>\n"
      "  <key>StandardOutPath</key>\n";
  text += str("  ", logs + "/menu.log");
  text += "  <key>StandardErrorPath</key>\n";
  text += str("  ", logs + "/menu.err.log");
  text += "</dict>\n</plist>\n";
  return text;
}

base::Status writeMenuAgent(const consoleUser& user, const std::string& app_path) {
  const std::string library_path = user.home + "/Library";
  const std::string agents_path = library_path + "/LaunchAgents";
  auto home = openHome(user);
  if (!home) return base::Fail(base::Errorf("建目录 {}: {}", agents_path, home.error()));
  auto library = userFolder(home->get(), "Library", user, library_path);
  if (!library) return base::Fail(library.error());
  auto agents = userFolder(library->get(), "LaunchAgents", user, agents_path);
  if (!agents) return base::Fail(agents.error());

  const std::string agent_path = agents_path + "/" + std::string(kMenuAgentPlist);
  const std::string text =
      MenuAgentPlistText(app_path + "/Contents/MacOS/TrelmMenu", library_path + "/Logs/trelm");
  if (!agentCurrent(agents->get(), user, text)) {
    if (auto replaced = replaceAgent(agents->get(), user, text); !replaced) {
      return base::Fail(base::Errorf("写 {}: {}", agent_path, replaced.error()));
    }
  }
  const std::string legacy(kLegacyMenuAgentPlist);
  // The older agent goes last, so a failure to write the new one leaves it in place. ENOENT is the
  // normal result on a repeated run.
  if (darwinCalls().unlinkat(agents->get(), legacy.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::Errorf("删除 legacy 登录项 {}/{}: {}", agents_path, legacy,
                                   base::ErrnoError(errno)));
  }
  return base::Ok();
}

// True means the copy was deleted, false that there was nothing to delete or that it was not
// recognised; errors are kept for folders that could not be examined or removed.
base::Result<bool> removeLegacyUserApp(const consoleUser& user, const std::string& app_path) {
  const std::string candidate = user.home + "/Applications/Trelm.app";
  auto home = openHome(user);
  if (!home) return base::Fail(base::Errorf("检查 legacy App {}: {}", candidate, home.error()));
  auto apps = openDarwinDirAt(home->get(), "Applications");
  if (!apps) {
    // Missing, or not a folder of the user's own (a link is never followed).
    if (missing(apps.error()) || base::IsErrno(apps.error(), ELOOP) ||
        base::IsErrno(apps.error(), ENOTDIR)) {
      return false;
    }
    return base::Fail(base::Errorf("检查 legacy App {}: {}", candidate, apps.error()));
  }
  ownedFD apps_fd(apps->fd);
  auto app = openDarwinDirAt(apps_fd.get(), "Trelm.app");
  if (!app) {
    if (missing(app.error()) || base::IsErrno(app.error(), ELOOP) ||
        base::IsErrno(app.error(), ENOTDIR)) {
      return false;
    }
    return base::Fail(base::Errorf("检查 legacy App {}: {}", candidate, app.error()));
  }
  ownedFD app_fd(app->fd);
  struct stat installed{};
  // stat follows links, so an app_path that leads to this same folder is recognised and the
  // installed application is kept. If stat fails, there is nothing to compare and the check goes
  // on.
  if (::stat(app_path.c_str(), &installed) == 0 &&
      darwinIdentity(installed).same(darwinIdentity(app->st))) {
    return false;
  }
  auto contents = openDarwinDirAt(app_fd.get(), "Contents");
  // From here to the identifier check, whatever cannot be read as the menu application is left in
  // place with false, not an error.
  if (!contents) return false;
  ownedFD contents_fd(contents->fd);
  auto info = openDarwinFileAt(contents_fd.get(), "Info.plist");
  if (!info) return false;
  ownedFD info_fd(info->fd);
  // The size comes from a file the user controls, so the buffer is capped; a longer plist is
  // searched only in its first kMaxInfoPlistBytes bytes.
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(info->st.st_size), kMaxInfoPlistBytes), '\0');
  const ssize_t got = ::pread(info_fd.get(), text.data(), text.size(), 0);
  if (got < 0) return false;
  text.resize(static_cast<std::size_t>(got));
  // A plist without an identifier compares unequal as well, so it also keeps the folder.
  if (bundleIdentifierIn(text) != std::optional<std::string>(kMenuBundleIdentifier)) return false;
  if (auto removed = removeDarwinEntryAt(apps_fd.get(), "Trelm.app"); !removed) {
    return base::Fail(base::Errorf("删除 legacy App {}: {}", candidate, removed.error()));
  }
  return true;
}

}  // namespace trelm::install
