/*
 * Imitates codesign with a text seal in place of a real signature. Signing walks the bundle into a
 * sorted map, turns it into lines and stores them inside the bundle. Verifying parses those lines
 * back into the same kind of map, walks the bundle again and reports the first difference. Both
 * directions go through readTree, so a change to what it records makes bundles sealed earlier fail
 * to verify.
 */
#include "codesign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "base/dir.h"
#include "base/file.h"
#include "sha256.h"
#include "state_dir.h"

namespace trelm::standin {
namespace {

namespace fs = std::filesystem;

// Recording is best effort: when the file cannot be opened, the call goes on and its exit status
// is unaffected. The line is built first and written at once in append mode, so that calls running
// side by side do not mix their arguments.
void recordCall(const std::vector<std::string>& args) {
  const std::string file = StandinStateDir() + "/" + kCodesignCallsFile;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line;
  for (const auto& arg : args) line += (line.empty() ? "" : "\t") + arg;
  line += "\n";
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Bundle-relative path to "MODE SHA256".
std::optional<std::map<std::string, std::string>> readTree(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // A walk error ends the loop just as reaching the end does, so `ec` has to be checked after it;
  // otherwise a half-read tree would pass as a complete one.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    // lstat describes a symlink itself rather than its target, so a link is entered with the word
    // "link" where a file has its mode.
    if (::lstat(it->path().c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    // The seal cannot hold its own digest. It is also written after the walk, so listing it would
    // make the next verify see a file added or modified.
    if (rel == kCodeResources) continue;
    auto data = S_ISREG(st.st_mode) ? base::ReadFile(it->path().string()) : base::Result<std::string>("");
    if (!data) return std::nullopt;
    char mode[8];
    // Four octal digits that include the setuid, setgid and sticky bits: an executable gives
    // "0755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    files[rel] = std::string(S_ISREG(st.st_mode) ? mode : "link") + " " + Sha256Hex(*data);
  }
  if (ec) return std::nullopt;
  return files;
}

// The map iterates in path order, so the same files give the same text whatever order the
// directory walk met them in.
std::string sealText(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [rel, digest] : files) out += digest + " " + rel + "\n";
  return out;
}

int sign(const std::string& path) {
  // The seal is computed before anything is written. An empty one is not proof of a bad path,
  // since a directory without files gives it too, hence the directory check beside it.
  const std::string seal = SealBundle(path);
  if (seal.empty() && !fs::is_directory(path)) {
    std::fprintf(stderr, "%s: No such file or directory\n", path.c_str());
    return 1;
  }
  if (!base::MkdirAll(path + "/Contents/_CodeSignature", 0755) ||
      !base::WriteFileAtomic(path + "/" + std::string(kCodeResources), seal, {.mode = 0644})) {
    std::fprintf(stderr, "%s: cannot write the signature\n", path.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: signed app bundle with Mach-O thin (x86_64)\n", path.c_str());
  return 0;
}

// The first difference in path order: a file gone or changed, or one that was not sealed.
std::optional<std::string> firstDifference(const std::map<std::string, std::string>& sealed,
                                           const std::map<std::string, std::string>& now,
                                           const std::string& path) {
  auto a = sealed.begin();
  auto b = now.begin();
  // Walks two sorted maps in step; the smaller path at the front is the one the other side lacks.
  // With a and c sealed and a, b and c present, a matches, then b sorts before c and is reported
  // as added.
  while (a != sealed.end() || b != now.end()) {
    if (b == now.end() || (a != sealed.end() && a->first < b->first)) return "file missing: " + path + "/" + a->first;
    if (a == sealed.end() || b->first < a->first) return "file added: " + path + "/" + b->first;
    if (a->second != b->second) return "file modified: " + path + "/" + a->first;
    ++a;
    ++b;
  }
  return std::nullopt;
}

// Reverses sealText. The split is at the second space, so spaces in a path survive: "0644 ab12
// Contents/My File" becomes the key "Contents/My File" with the value "0644 ab12". Lines with
// fewer than two spaces are skipped.
std::map<std::string, std::string> parseSeal(const std::string& text) {
  std::map<std::string, std::string> files;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const auto second_space = line.find(' ', line.find(' ') + 1);
    if (second_space == std::string::npos) continue;
    files[line.substr(second_space + 1)] = line.substr(0, second_space);
  }
  return files;
}

// Prints nothing on success. A bundle without a seal fails with its own message before the tree is
// walked.
int verify(const std::string& path) {
  auto seal = base::ReadFile(path + "/" + std::string(kCodeResources));
  if (!seal) {
    std::fprintf(stderr, "%s: code object is not signed at all\n", path.c_str());
    return 1;
  }
  auto now = readTree(path);
  if (!now) {
    std::fprintf(stderr, "%s: cannot read the bundle\n", path.c_str());
    return 1;
  }
  if (auto difference = firstDifference(parseSeal(*seal), *now, path)) {
    std::fprintf(stderr, "%s: a sealed resource is missing or invalid (%s)\n", path.c_str(), difference->c_str());
    return 1;
  }
  return 0;
}

}  // namespace

std::string SealBundle(const std::string& path) {
  auto files = readTree(path);
  return files ? sealText(*files) : std::string();
}

int Codesign(const std::vector<std::string>& args) {
  // Recorded before the arguments are parsed, so calls refused with the usage text are in the file
  // too.
  recordCall(args);
  std::optional<std::string> identity;
  bool verifying = false;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--sign" || args[i] == "-s") {
      if (i + 1 == args.size()) break;
      // The identity is consumed together with its option; left in place, a name without a leading
      // dash would be counted as a path.
      identity = args[++i];
    } else if (args[i] == "--verify" || args[i] == "-v") {
      verifying = true;
    } else if (!args[i].starts_with("-")) {
      paths.push_back(args[i]);
    }
  }
  // The two flags are equal when both modes were asked for or neither was, so exactly one of them
  // must be chosen. Options not matched above, such as --force or --deep, are ignored.
  if (paths.size() != 1 || verifying == identity.has_value()) {
    std::fprintf(stderr, "Usage: codesign -s identity path | codesign -v [--deep] [--strict] path\n");
    return 2;
  }
  return verifying ? verify(paths[0]) : sign(paths[0]);
}

}  // namespace trelm::standin
