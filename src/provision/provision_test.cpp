/*
 * Runs provisioning against real files in a temporary directory, while the fixture supplies the
 * free space and the root status. The data directory is a subdirectory that the fixture names but
 * does not create, so its absence after a call proves that nothing was written. A test builds an
 * ExecutableSource, passes it with env_ to EnsureSingbox or EnsureBrook, and then inspects
 * content, mode and marker on disk. Tests that need an earlier state reach it by calling the same
 * functions first or by planting files with Write.
 */
#include "provision/provision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"

namespace trelm::provision {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so the result compares directly with a value such as 0755.
// When stat fails, the zeroed struct makes the result 0 and the expectation names the path.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An unreadable file yields "<missing>", so a content comparison fails with that text instead of
// reading a value that is not there.
std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// ASSERT_TRUE returns from this helper alone, so the calling test carries on after a failed write.
// The file ends up with mode 0600, which the rewrite test uses to recognise a file that was left
// alone.
void Write(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(base::WriteFileAtomic(path, bytes).has_value()) << path;
}

// The prefix is the one AtomicWrite gives its temporary files. With the error_code overload, a
// directory that cannot be opened gives an empty result and no exception.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(".tmp-")) found.push_back(entry.path());
  }
  return found;
}

class Provision : public ::testing::Test {
 protected:
  std::string DataDir() const { return dir_.Join("data"); }
  std::string InData(std::string_view name) const { return DataDir() + "/" + std::string(name); }

  // The source keeps only a view of bytes, so a caller that passes a std::string must keep it
  // alive until EnsureSingbox has returned.
  ExecutableSource Singbox(std::string_view bytes = "sing-box 1.14.3 bytes") const {
    return {.data_dir = DataDir(), .carried = bytes, .carried_version = "1.14.3"};
  }
  ExecutableSource Brook() const {
    return {.data_dir = DataDir(), .carried = "brook bytes", .carried_version = "v20270101"};
  }
  // The marker's expected content: the version, a colon and the first 12 hex digits of the
  // SHA-256, with no newline. For version 1.14.3 that makes 6 + 1 + 12 = 19 characters.
  static std::string KeyOf(std::string_view version, std::string_view bytes) {
    return std::string(version) + ":" + base::Sha256Hex(bytes).substr(0, 12);
  }

  // Empty means that the free space is unknown, which the space check lets pass, so a test is
  // limited only after it sets a number.
  std::optional<std::uint64_t> free_space_;
  bool as_root_ = false;
  // Both functions capture this and read the members when they are called, so a test can change
  // free_space_ or as_root_ between two calls without rebuilding env_.
  Environment env_{.free_space = [this](const std::string&) { return free_space_; },
                   .running_as_root = [this] { return as_root_; }};
  base::TempDir dir_;
};

TEST_F(Provision, FirstStartWritesExecutablesMarkersAndLists) {
  auto singbox = EnsureSingbox(Singbox(), env_);
  auto brook = EnsureBrook(Brook(), env_);
  auto lists = EnsureLists(DataDir(), "example.cn\n", "1.0.1.0/24\n", env_);
  ASSERT_TRUE(singbox.has_value()) << singbox.error().message();
  ASSERT_TRUE(brook.has_value()) << brook.error().message();
  ASSERT_TRUE(lists.has_value()) << lists.error().message();

  EXPECT_EQ(*singbox, InData("sing-box"));
  EXPECT_EQ(*brook, InData("brook"));
  EXPECT_EQ(lists->domain, InData("china_domain.txt"));
  // ChinaDomainPath gives callers the path without running EnsureLists, so the two must agree on
  // the file name.
  EXPECT_EQ(lists->domain, ChinaDomainPath(DataDir()));
  EXPECT_EQ(lists->cidr4, InData("china_cidr4.txt"));
  struct Expected {
    std::string name;
    std::string content;
    mode_t mode;
  } files[] = {
      {"sing-box", "sing-box 1.14.3 bytes", 0755},
      {".singbox-version", KeyOf("1.14.3", "sing-box 1.14.3 bytes"), 0644},
      {"brook", "brook bytes", 0755},
      {".brook-version", KeyOf("v20270101", "brook bytes"), 0644},
      {"china_domain.txt", "example.cn\n", 0644},
      {"china_cidr4.txt", "1.0.1.0/24\n", 0644},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(Read(InData(file.name)), file.content);
    EXPECT_EQ(ModeOf(InData(file.name)), file.mode);
  }
  EXPECT_TRUE(fs::is_directory(DataDir()));
  // A file left under the temporary prefix would mean that a write stopped before its rename.
  EXPECT_TRUE(TempFiles(DataDir()).empty());
}

// The marker and the existence of the executable decide whether it is written again. Its content
// does not: the first case leaves "left alone" in place because the marker still matches.
TEST_F(Provision, RewritesTheExecutableOnlyWhenMarkerOrFileIsOff) {
  const std::string key = KeyOf("1.14.3", "sing-box 1.14.3 bytes");
  // The newline case requires an exact comparison of the marker, without trimming. The deletion
  // cases show that either file missing is enough for a rewrite.
  struct Case {
    std::string name;
    std::function<void()> disturb;
    bool rewritten;
  } cases[] = {
      {"same build, files intact", [] {}, false},
      {"executable deleted", [&] { fs::remove(InData("sing-box")); }, true},
      {"marker of another version",
       [&] { Write(InData(".singbox-version"), KeyOf("1.14.2", "old bytes")); }, true},
      {"marker with a trailing newline", [&] { Write(InData(".singbox-version"), key + "\n"); },
       true},
      {"marker deleted", [&] { fs::remove(InData(".singbox-version")); }, true},
  };
  // The cases share one data directory, so the EnsureSingbox call at the top of each round also
  // restores what the previous case disturbed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EnsureSingbox(Singbox(), env_).has_value());
    // A stand-in content shows whether the next start wrote the executable again.
    if (fs::exists(InData("sing-box"))) Write(InData("sing-box"), "left alone");
    c.disturb();

    auto path = EnsureSingbox(Singbox(), env_);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(Read(*path), c.rewritten ? "sing-box 1.14.3 bytes" : "left alone");
    EXPECT_EQ(ModeOf(*path), c.rewritten ? 0755 : 0600);
    EXPECT_EQ(Read(InData(".singbox-version")), key);
  }
}

// Both builds claim version 1.14.3, so only the digest part of the marker tells them apart. A
// marker holding just the version would leave "build one" in place.
TEST_F(Provision, NewCarriedBytesReplaceTheOldExecutable) {
  ASSERT_TRUE(EnsureSingbox(Singbox("build one"), env_).has_value());
  auto path = EnsureSingbox(Singbox("build two"), env_);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(Read(*path), "build two");
  EXPECT_EQ(Read(InData(".singbox-version")), KeyOf("1.14.3", "build two"));
}

// A configured path takes precedence over the carried bytes and comes back unchanged, with no copy
// and no marker. Since as_root_ is false here, the ownership rule does not come into play.
TEST_F(Provision, UsesAnExistingOverrideAsItIs) {
  std::string override_path = dir_.Join("my-sing-box");
  Write(override_path, "custom");
  ASSERT_EQ(::chmod(override_path.c_str(), 0755), 0);
  auto source = Singbox();
  source.override_path = override_path;
  auto path = EnsureSingbox(source, env_);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, override_path);
  EXPECT_FALSE(fs::exists(DataDir()));
}

// The file name holds double quotes to show both forms in the message: escaped inside the quoted
// path, and raw in the stat cause. Carried bytes are present, yet they do not stand in for the
// missing file.
TEST_F(Provision, RefusesAMissingOverrideWithoutWriting) {
  std::string missing = dir_.Join("no \"such\" brook");
  auto source = Brook();
  source.override_path = missing;
  auto path = EnsureBrook(source, env_);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "指定的 brook 路径不可用 \"" + dir_.Join("no \\\"such\\\" brook") +
                                        "\": stat " + missing + ": no such file or directory");
  EXPECT_FALSE(fs::exists(DataDir()));
}

TEST_F(Provision, RootRunsOnlyAnOverrideThatOnlyRootCanChange) {
  std::string override_path = dir_.Join("sing-box-override");
  Write(override_path, "custom");
  // For root, the owner must be 0 and the group and other write bits must be clear: 0775 & 022
  // leaves 020 and 0757 & 022 leaves 002, so both are refused. The last row shows that without
  // root even 0777 under another owner is accepted.
  struct Case {
    bool as_root;
    uid_t owner;
    mode_t mode;
    bool accepted;
  } cases[] = {
      {true, 0, 0755, true},      {true, 0, 0700, true},     {true, 0, 0775, false},
      {true, 0, 0757, false},     {true, 65534, 0755, false}, {false, 65534, 0777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("root={} uid={} mode={:o}", c.as_root, c.owner, c.mode));
    // The first row already asks for owner 0, so a run without root rights skips the whole test
    // there.
    if (::geteuid() != 0 && c.owner != ::geteuid()) GTEST_SKIP() << "changing the owner needs root";
    ASSERT_EQ(::chown(override_path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(override_path.c_str(), c.mode), 0);
    as_root_ = c.as_root;
    auto source = Singbox();
    source.override_path = override_path;
    auto path = EnsureSingbox(source, env_);
    EXPECT_EQ(path.has_value(), c.accepted);
    if (!path) {
      // The error must match the sentinel as well as the text, so that callers can recognise the
      // refusal without parsing the message.
      EXPECT_TRUE(base::Is(path.error(), ErrUnsafeOverride));
      EXPECT_EQ(path.error().message(),
                fmt::format("指定的 sing-box 路径不可用 \"{}\": {}(属主 uid {},权限 {:04o})",
                            override_path, ErrUnsafeOverride.text(), c.owner, c.mode));
    }
  }
  // A refused override does not fall back to the carried executable, so no row creates the data
  // directory.
  EXPECT_FALSE(fs::exists(DataDir()));
}

TEST_F(Provision, RefusesToWriteWhatTheFileSystemCannotHold) {
  const std::string carried(3 * 1024 * 1024, 'x');
  // This is 1.5 MB against the 3.0 MB of carried bytes, and the message shows both figures.
  free_space_ = 1024 * 1024 + 512 * 1024;
  auto path = EnsureSingbox(Singbox(carried), env_);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(),
            DataDir() + " 所在分区放不下要写入的文件(需要 3.0 MB,可用 1.5 MB):" +
                std::string(ErrDataDirTooSmall.text()));
  EXPECT_TRUE(base::Is(path.error(), ErrDataDirTooSmall));
  EXPECT_FALSE(fs::exists(InData("sing-box")));
  EXPECT_FALSE(fs::exists(InData(".singbox-version")));
  // The refusal comes before the atomic writer starts, so not even a temporary file may be left.
  EXPECT_TRUE(TempFiles(DataDir()).empty());

  // Free space equal to the size is enough, because the check refuses only when less is available.
  free_space_ = carried.size();
  EXPECT_TRUE(EnsureSingbox(Singbox(carried), env_).has_value());
}

// The first call meets one existing and one absent list and must treat each on its own: the
// refreshed domain list stays, while the CIDR list is created.
TEST_F(Provision, ListsAreWrittenOnlyWhereMissing) {
  ASSERT_TRUE(fs::create_directory(DataDir()));
  Write(InData("china_domain.txt"), "refreshed.cn\n");
  auto lists = EnsureLists(DataDir(), "carried.cn\n", "1.0.1.0/24\n", env_);
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  EXPECT_EQ(Read(lists->domain), "refreshed.cn\n");
  EXPECT_EQ(Read(lists->cidr4), "1.0.1.0/24\n");
  EXPECT_EQ(ModeOf(lists->cidr4), 0644);

  // This list came from EnsureLists itself, and it too is kept once it exists, whatever it now
  // holds.
  Write(lists->cidr4, "10.0.0.0/8\n");
  ASSERT_TRUE(EnsureLists(DataDir(), "carried.cn\n", "1.0.1.0/24\n", env_).has_value());
  EXPECT_EQ(Read(lists->cidr4), "10.0.0.0/8\n");
}

// The domain list needs 11 bytes, ten characters and the newline, against 4 available. EnsureLists
// returns that error before it reaches the CIDR list.
TEST_F(Provision, ListWriteFailureStopsAtTheFirstList) {
  free_space_ = 4;
  auto lists = EnsureLists(DataDir(), "carried.cn\n", "1.0.1.0/24\n", env_);
  ASSERT_FALSE(lists.has_value());
  EXPECT_TRUE(lists.error().message().starts_with(DataDir() + " 所在分区放不下要写入的文件(需要 11 B,可用 4 B)"))
      << lists.error().message();
  EXPECT_FALSE(fs::exists(InData("china_cidr4.txt")));
}

}  // namespace
}  // namespace trelm::provision
