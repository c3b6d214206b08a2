/*
 * Pins down what an artifact's digest covers: paths relative to the top, permission bits, kinds,
 * file sizes and bytes, but not owners or times. Write, Folder and Bundle build real trees in a
 * temporary folder, Digest reduces one to its hash, and the tests compare hashes or expect an
 * error code. One test changes a file in mid-walk through a shared hook that must be cleared
 * again. The last test checks random trees against a separate Python walk.
 */
#include "guardian/update/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/process.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;

// The mode is set after the write, so it depends neither on the umask nor on what the atomic
// writer picks. A failed ASSERT returns from this helper alone; the calling test runs on.
void Write(const std::string& path, std::string_view content, mode_t mode) {
  ASSERT_TRUE(base::WriteFileAtomic(path, content)) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void Folder(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  // mkdir masks its mode with the umask (0755 under 077 gives 0700); the chmod makes it exact.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A small bundle: a folder, an executable, a plain file, an empty folder.
void Bundle(const std::string& top) {
  Folder(top);
  Folder(top + "/Contents");
  Folder(top + "/Contents/MacOS");
  Write(top + "/Contents/Info.plist", "<plist/>", 0644);
  Write(top + "/Contents/MacOS/trelm", "binary", 0755);
  Folder(top + "/Contents/Resources", 0700);
}

std::string Digest(const std::string& path) { return fingerprintArtifact(path).value().SHA256; }

TEST(FingerprintTest, FileStreamIsNameModeKindSizeContent) {
  base::TempDir dir;
  Write(dir.Join("trelm"), "abc", 0644);
  auto fingerprint = fingerprintArtifact(dir.Join("trelm"));
  ASSERT_TRUE(fingerprint) << fingerprint.error().message();
  EXPECT_EQ(fingerprint->Kind, "file");
  // The top's name is empty, so the stream starts with a bare NUL: 1 + 4 + 2 + 2 + 3 = 12 bytes.
  // The length is passed because the string holds NULs, and the literals are split because \0644
  // would read as the octal escape \064 and a 4.
  EXPECT_EQ(fingerprint->SHA256, base::Sha256Hex(std::string("\0" "644\0" "f\0" "3\0" "abc", 12)));
}

TEST(FingerprintTest, TreeChangesThatCountAndThoseThatDoNot) {
  base::TempDir dir;
  Bundle(dir.Join("Trelm.app"));
  // The same content under another name: equal digests show that the top's name stays out of the
  // hash.
  Bundle(dir.Join(".Trelm.app.update-tx"));
  const std::string base = Digest(dir.Join("Trelm.app"));
  EXPECT_EQ(fingerprintArtifact(dir.Join("Trelm.app")).value().Kind, "directory");
  EXPECT_EQ(Digest(dir.Join(".Trelm.app.update-tx")), base);

  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  // Each case changes one property. The edited text is 8 bytes long like the first, so only the
  // content can tell them apart, not the size.
  const std::vector<Case> cases = {
      {"mode", [](const std::string& top) { ::chmod((top + "/Contents/Info.plist").c_str(), 0755); }},
      {"byte", [](const std::string& top) { Write(top + "/Contents/Info.plist", "<plisT/>", 0644); }},
      {"empty folder", [](const std::string& top) { Folder(top + "/Contents/Empty"); }},
      {"folder mode", [](const std::string& top) { ::chmod((top + "/Contents/Resources").c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    const std::string top = dir.Join("case-" + std::to_string(&c - cases.data()));
    Bundle(top);
    ASSERT_EQ(Digest(top), base) << c.name;
    c.change(top);
    EXPECT_NE(Digest(top), base) << c.name;
  }
  // Owner and times are not part of it.
  const std::string owned = dir.Join("owned");
  Bundle(owned);
  // Giving a file to another user normally needs root, so the test has to run with that right.
  ASSERT_EQ(::lchown((owned + "/Contents/Info.plist").c_str(), 501, 20), 0);
  EXPECT_EQ(Digest(owned), base);
}

TEST(FingerprintTest, LinksAndSpecialFilesAreUnsafe) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  };
  // The first link points inside the bundle and is still refused: being a link is enough. The last
  // two cases replace the top itself, so the check must cover the root as well as its entries.
  const std::vector<Case> cases = {
      {"link inside", [](const std::string& top) { ::symlink("Info.plist", (top + "/Contents/link").c_str()); }},
      {"link to outside", [](const std::string& top) { ::symlink("/etc", (top + "/Contents/MacOS/etc").c_str()); }},
      {"fifo inside", [](const std::string& top) { ::mkfifo((top + "/Contents/fifo").c_str(), 0600); }},
      {"top is a link", [](const std::string& top) { fs::rename(top, top + ".real"), ::symlink((top + ".real").c_str(), top.c_str()); }},
      {"top is a fifo", [](const std::string& top) { fs::remove_all(top), ::mkfifo(top.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    const std::string top = dir.Join("Trelm.app");
    Bundle(top);
    c.plant(top);
    auto fingerprint = fingerprintArtifact(top);
    ASSERT_FALSE(fingerprint) << c.name;
    EXPECT_EQ(updateErrorCode(fingerprint.error()), "update_artifact_unsafe") << c.name;
  }
}

TEST(FingerprintTest, FileReplacedBeforeItsOpeningIsChanged) {
  base::TempDir dir;
  const std::string top = dir.Join("Trelm.app");
  Bundle(top);
  // The hook gets the path relative to the top, with a leading slash, just before that file is
  // opened. Content and mode stay equal, so comparing those alone would not notice the swap.
  detail::before_fingerprint_open = [&](std::string_view relative) {
    if (relative != "/Contents/Info.plist") return;
    Write(top + "/Contents/Info.plist", "<plist/>", 0644);  // same bytes, new inode
  };
  auto fingerprint = fingerprintArtifact(top);
  // Cleared before the assertions, since a failed ASSERT returns early: the lambda holds top by
  // reference and would outlive it.
  detail::before_fingerprint_open = nullptr;
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(updateErrorCode(fingerprint.error()), "update_artifact_changed");
}

TEST(FingerprintTest, OptionalArtifacts) {
  base::TempDir dir;
  Write(dir.Join("trelm"), "abc", 0644);
  auto present = fingerprintOptionalArtifact(dir.Join("trelm"));
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->exists);
  EXPECT_EQ(present->fingerprint, fingerprintArtifact(dir.Join("trelm")).value());
  // A missing parent folder counts as absent just as a missing last component does.
  for (const std::string& missing : {dir.Join("absent"), dir.Join("no-folder/trelm")}) {
    auto absent = fingerprintOptionalArtifact(missing);
    ASSERT_TRUE(absent) << missing;
    EXPECT_FALSE(absent->exists) << missing;
    EXPECT_EQ(absent->fingerprint, artifactFingerprint{}) << missing;
  }
  ::symlink("trelm", dir.Join("link").c_str());
  auto link = fingerprintOptionalArtifact(dir.Join("link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(updateErrorCode(link.error()), "update_artifact_unsafe");
}

TEST(FingerprintTest, Validity) {
  struct Case {
    artifactFingerprint fingerprint;
    bool want;
  };
  // The kind must match exactly and the digest needs 64 hex digits of either case. The "g" case is
  // 64 long, so it fails for the digit, not the length.
  const std::vector<Case> cases = {
      {{"file", std::string(64, 'a')}, true},
      {{"directory", std::string(64, '0')}, true},
      {{"file", std::string(64, 'A')}, true},
      {{"File", std::string(64, 'a')}, false},
      {{"file", std::string(63, 'a')}, false},
      {{"file", std::string(65, 'a')}, false},
      {{"file", std::string(63, 'a') + "g"}, false},
      {{"", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fingerprint.valid(), c.want) << c.fingerprint.Kind << " " << c.fingerprint.SHA256;
}

// The rules written again independently, in Python's own walk and hash.
constexpr const char* kPythonWalk = R"PY(
import hashlib, os, stat, sys
def visit(h, path, rel):
    st = os.lstat(path)
    h.update(rel + b"\0" + format(st.st_mode & 0o777, "o").encode() + b"\0")
    if stat.S_ISDIR(st.st_mode):
        h.update(b"d\0")
        for name in sorted(os.listdir(path)):
            visit(h, path + b"/" + name, rel + b"/" + name)
    else:
        data = open(path, "rb").read()
        h.update(b"f\0" + str(st.st_size).encode() + b"\0" + data)
for top in sys.argv[1:]:
    h = hashlib.sha256()
    visit(h, os.fsencode(top), b"")
    print(h.hexdigest())
)PY";

// Makes up to 5 entries at the top and up to 3 further down; at depth 3 it makes files only, which
// ends the recursion.
void RandomTree(std::mt19937& random, const std::string& path, int depth) {
  std::uniform_int_distribution<int> count(0, depth == 0 ? 5 : 3);
  // Each value from 0600 to 0755 includes owner read and write, so both walks can open the files.
  std::uniform_int_distribution<int> mode(0600, 0755);
  // A path cannot hold NUL, so bytes start at 1; a slash is dropped below. Bytes above 127 make
  // the sort order of names matter.
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> size(0, 300);
  const int entries = count(random);
  for (int i = 0; i < entries; ++i) {
    std::string name = "e" + std::to_string(i);
    for (int k = random() % 4; k > 0; --k) {
      char c = static_cast<char>(byte(random));
      if (c != '/') name.push_back(c);
    }
    const std::string child = path + "/" + name;
    if (depth < 3 && random() % 3 == 0) {
      // Adds owner execute, so 0644 becomes 0744; without it an ordinary user could not fill the
      // folder.
      Folder(child, static_cast<mode_t>(mode(random) | 0700));
      RandomTree(random, child, depth + 1);
    } else {
      std::string content(static_cast<std::size_t>(size(random)), '\0');
      for (auto& c : content) c = static_cast<char>(random());
      Write(child, content, static_cast<mode_t>(mode(random)));
    }
  }
}

TEST(FingerprintTest, AgreesWithAnIndependentWalk) {
  base::TempDir dir;
  std::mt19937 random(55);
  // One interpreter hashes all 200 trees: each argument after the script is a top folder and
  // yields one output line, in the same order.
  base::ProcessSpec spec{.path = "python3", .args = {"-c", kPythonWalk}};
  std::vector<std::string> tops;
  for (int i = 0; i < 200; ++i) {
    const std::string top = dir.Join("t" + std::to_string(i));
    Folder(top, 0755);
    RandomTree(random, top, 0);
    tops.push_back(top);
    spec.args.push_back(top);
  }
  auto run = base::RunProcess(base::Context::Background(), spec);
  ASSERT_TRUE(run && run->Success()) << (run ? run->error_output : run.error().message());
  std::istringstream lines(run->output);
  for (const auto& top : tops) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want)) << top;
    EXPECT_EQ(Digest(top), want) << top;
  }
}

}  // namespace
}  // namespace trelm::guardian
