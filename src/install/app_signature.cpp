/*
 * Checks a bundle held in memory by writing it to a private temporary folder and running codesign
 * on that copy. A bundle without a seal is refused before anything is written, and success is
 * returned only when the tool ran and reported success. Failures while preparing the copy are
 * worded apart from a failed check, so the message tells which of the two happened.
 */
#include "install/app_signature.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/context.h"
#include "base/defer.h"
#include "base/dir.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "install/darwin_write.h"
#include "install/macos_package.h"
#include "platform/system_command.h"

namespace trelm::install {
namespace {

constexpr std::string_view kCodeResourcesPath = "Contents/_CodeSignature/CodeResources";

// mkdtemp picks an unused name and creates the folder with mode 0700, so other users cannot change
// the copy between writing and checking.
base::Result<std::string> makeVerifyFolder() {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  std::string name = (temp / "trelm-app-verify-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", name, errno));
  return name;
}

// Each file exactly as it would be installed; a key that is not a clean bundle path would
// reach outside the folder and is refused.
base::Status writeBundleCopy(const std::string& root, const std::map<std::string, std::string>& app) {
  for (const auto& [rel, data] : app) {
    // The key is checked with its bundle prefix, so "../x" is judged as "Trelm.app/../x". A
    // trailing slash would name a folder, which cannot be written as a file.
    if (auto valid = validateMacOSPackagePath("Trelm.app/" + rel); !valid || rel.ends_with('/')) {
      return base::Fail(valid ? base::Errorf("invalid app path {}", rel) : valid.error());
    }
    const std::string path = root + "/" + rel;
    if (auto made = base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755); !made) return made;
    // O_EXCL makes two keys that lead to the same file fail instead of one overwriting the other.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    base::Defer close_fd([fd] { ::close(fd); });
    if (auto written = writeDarwinFD(fd, data); !written) return written;
    // Set on the descriptor after writing, so the umask does not alter the mode and a mode without
    // write permission does not hinder the write.
    if (::fchmod(fd, MacOSAppFileMode(rel)) != 0) return base::Fail(base::PathError("chmod", path, errno));
  }
  return base::Ok();
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or it would match at every position without end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

base::Status VerifyMacOSAppSignature(const std::map<std::string, std::string>& app) {
  // An unsigned bundle proves nothing about where it came from: it is refused, never passed.
  if (!app.contains(std::string(kCodeResourcesPath))) {
    return base::Fail(base::Errorf("the new Trelm.app failed its signature check, so nothing was replaced: {}",
                                   "the bundle carries no code signature (no Contents/_CodeSignature/CodeResources)"));
  }
  auto folder = makeVerifyFolder();
  if (!folder) return base::Fail(base::Errorf("verify app signature: {}", folder.error()));
  // Set up before the copy starts, so a half-written bundle is removed as well.
  base::Defer remove_folder([&] {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  });
  const std::string bundle = *folder + "/Trelm.app";
  if (auto written = writeBundleCopy(bundle, app); !written) {
    return base::Fail(base::Errorf("verify app signature: {}", written.error()));
  }
  auto ran = platform::RunSystemCommand(base::Context::Background(), "/usr/bin/codesign",
                                        {"--verify", "--deep", "--strict", bundle});
  if (ran && ran->Success()) return base::Ok();
  // A tool that could not be started has no output, so its error text takes that place; either way
  // the bundle is refused.
  const std::string output = ran ? ran->output : ran.error().message();
  return base::Fail(base::Errorf("the new Trelm.app failed its signature check, so nothing was replaced: {}",
                                 base::TrimSpace(replaceAll(output, bundle, "Trelm.app"))));
}

}  // namespace trelm::install
