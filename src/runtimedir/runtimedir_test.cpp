/*
 * Exercises the runtime root on a real file system: installing versions, switching "current",
 * resolving it and collecting what is unused. The tests build states through InstallVersion and
 * SwitchCurrent where these allow it, and otherwise plant links, folders and damaged files by hand
 * to imitate crashes or tampered roots. Results are mostly checked as the full set of names in a
 * folder, so an unexpected leftover fails a test just as a lost entry does. Error messages are
 * compared as exact text in many places.
 */
#include "runtimedir/runtimedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"

namespace trelm::runtimedir {
namespace {

namespace fs = std::filesystem;

// The trelm-cli digest is computed from the given bytes, so the payload passes verification unless
// a test changes CLI afterwards. InstallVersion checks no other asset, so the bridge digest is
// only filler.
Payload PayloadOf(const std::string& version, const std::string& cli) {
  return Payload{.CLI = cli,
                 .Info = {.SchemaVersion = release::SchemaVersion,
                          .Version = version,
                          .Platform = "darwin/amd64",
                          .Assets = {{"trelm-cli", base::Sha256Hex(cli)}, {"trelm-bridge", std::string(64, '0')}}}};
}

// A folder that cannot be opened yields an empty set instead of an exception.
std::set<std::string> EntriesOf(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Returns the stored text without resolving it, so a dangling link can be checked too; empty when
// the path is not a link.
std::string LinkTarget(const std::string& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

// lstat reports on the entry itself, not on what a link points to. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives each test its own temporary folder. The root lies several levels down and does not exist
// until Install or Link creates it, so tests can also see that a refused operation made nothing.
// Its path contains a space, as the product's does.
class RuntimeDirTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Join("Application Support/trelm/runtime"); }
  std::string In(const std::string& name) const { return Root() + "/" + name; }
  void Install(const std::string& version, const std::string& cli = "") {
    auto installed = InstallVersion(Root(), PayloadOf(version, cli.empty() ? "program " + version : cli));
    // A failed ASSERT returns only from this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(installed) << installed.error().message();
  }
  // Writes the link directly, since SwitchCurrent would refuse many of the targets Current has to
  // cope with.
  void Link(const std::string& target) {
    fs::create_directories(Root());
    fs::remove(In("current"));
    fs::create_symlink(target, In("current"));
  }

  base::TempDir dir_;
};

TEST_F(RuntimeDirTest, InstallsAVersionWithItsFilesAndModes) {
  // Under this mask open and mkdir would turn 0755 into 0700, so the modes below hold only because
  // the install sets them explicitly. The old mask is restored before the first assertion can
  // leave the test.
  const mode_t old_mask = ::umask(077);
  auto installed = InstallVersion(Root(), PayloadOf("v0.5.21", "program bytes"));
  ::umask(old_mask);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, In("v0.5.21"));
  EXPECT_EQ(EntriesOf(Root()), (std::set<std::string>{"v0.5.21"}));
  EXPECT_EQ(EntriesOf(In("v0.5.21")), (std::set<std::string>{"release.json", "trelm"}));
  EXPECT_EQ(base::ReadFile(In("v0.5.21/trelm")).value_or(""), "program bytes");
  EXPECT_EQ(ModeOf(Root()), 0755u);
  EXPECT_EQ(ModeOf(In("v0.5.21")), 0755u);
  EXPECT_EQ(ModeOf(In("v0.5.21/trelm")), 0755u);
  EXPECT_EQ(ModeOf(In("v0.5.21/release.json")), 0644u);
  auto record = release::Load(In("v0.5.21/release.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Version, "v0.5.21");
  EXPECT_FALSE(Installed(Root())) << "installing does not switch";
}

TEST_F(RuntimeDirTest, InstallingAnInstalledVersionReplacesItWhole) {
  Install("v1", "first");
  // The stray file sits in the installed copy, which is moved aside as a whole, so it must not
  // reach the new one. The old staging folder imitates a crashed install and has to be emptied
  // before staging starts again.
  ASSERT_TRUE(base::WriteFileAtomic(In("v1/stray"), "left by hand"));
  fs::create_directories(In(".staging-v1/old"));
  Install("v1", "second");
  EXPECT_EQ(base::ReadFile(In("v1/trelm")).value_or(""), "second");
  EXPECT_EQ(EntriesOf(In("v1")), (std::set<std::string>{"release.json", "trelm"}));
  EXPECT_EQ(EntriesOf(Root()), (std::set<std::string>{"v1"})) << "no staging or discard entry is left";
}

TEST_F(RuntimeDirTest, APayloadThatDoesNotMatchItsDigestCreatesNothing) {
  Payload payload = PayloadOf("v1", "program");
  // The digest was already taken from "program", so the changed bytes no longer match it.
  payload.CLI = "programme";
  auto installed = InstallVersion(Root(), payload);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "release asset \"trelm-cli\" digest mismatch");
  // Holds because the digest is verified before the root is prepared.
  EXPECT_FALSE(fs::exists(dir_.Join("Application Support"))) << "not even the root";
}

TEST_F(RuntimeDirTest, AVersionNameIsAlwaysOneFolderInsideTheRoot) {
  const std::string long_name(4096, 'v');
  struct Case {
    std::string name;
    std::string shown;
  };
  // The explicit length of 4 keeps the NUL inside the name; without it the string would end at
  // "v1". The 4096-character name shows that messages cut long names, here to 125 characters and
  // "...".
  const Case refused[] = {
      {".x", "\".x\""},
      {"current", "\"current\""},
      {"a/b", "\"a/b\""},
      {"a\\b", "\"a\\\\b\""},
      {"..", "\"..\""},
      {"v1..2", "\"v1..2\""},
      {"../v1", "\"../v1\""},
      {"", "\"\""},
      {std::string("v1\0x", 4), "\"v1\\x00x\""},
      {long_name, "\"" + std::string(125, 'v') + "...\""},
  };
  for (const auto& c : refused) {
    const std::string expected = "runtime version name " + c.shown + " invalid";
    auto installed = InstallVersion(Root(), PayloadOf(c.name, "program"));
    ASSERT_FALSE(installed) << c.shown;
    EXPECT_EQ(installed.error().message(), expected);
    auto switched = SwitchCurrent(Root(), c.name);
    ASSERT_FALSE(switched) << c.shown;
    EXPECT_EQ(switched.error().message(), expected);
  }
  EXPECT_FALSE(fs::exists(dir_.Join("Application Support")));
  // 246 is the longest accepted length: ".staging-" and ".discard-" add 9 characters, giving 255,
  // the usual limit for a file name. One more would make 256.
  for (const std::string& accepted : std::vector<std::string>{"v0.5.21", "dev", "1", "v1.2-rc.1", std::string(246, 'v')}) {
    EXPECT_TRUE(ValidateVersionName(accepted)) << accepted;
  }
  EXPECT_FALSE(ValidateVersionName(std::string(247, 'v')));
}

TEST_F(RuntimeDirTest, SwitchingPointsCurrentAtTheBareName) {
  Install("v1");
  Install("v2");
  // A leftover from an interrupted switch must not block the next one.
  fs::create_symlink("stale", In(".current-next"));
  ASSERT_TRUE(SwitchCurrent(Root(), "v1"));
  EXPECT_EQ(LinkTarget(In("current")), "v1");
  EXPECT_FALSE(fs::is_symlink(In(".current-next")));
  ASSERT_TRUE(SwitchCurrent(Root(), "v2"));
  EXPECT_EQ(LinkTarget(CurrentLink(Root())), "v2");
  auto current = Current(Root());
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->Info.Version, "v2");
  EXPECT_EQ(current->Dir, In("v2"));
  EXPECT_EQ(base::ReadFile(ExecutablePath(Root())).value_or(""), "program v2");
  EXPECT_TRUE(Installed(Root()));
}

TEST_F(RuntimeDirTest, SwitchingToAVersionWithoutItsProgramLeavesCurrentAlone) {
  Install("v1");
  ASSERT_TRUE(SwitchCurrent(Root(), "v1"));
  Install("v2");
  fs::remove(In("v2/trelm"));
  // v2 has a folder without its program and v3 has no folder at all; both fail at the same stat of
  // the program, before the link is touched.
  for (const char* version : {"v2", "v3"}) {
    auto switched = SwitchCurrent(Root(), version);
    ASSERT_FALSE(switched) << version;
    EXPECT_EQ(switched.error().message(), "runtime version \"" + std::string(version) + "\" not installed: stat " +
                                              In(version) + "/trelm: no such file or directory");
    EXPECT_EQ(LinkTarget(In("current")), "v1");
  }
}

TEST_F(RuntimeDirTest, CurrentSaysWhyTheActiveVersionCannotBeUsed) {
  Install("v1");
  fs::create_directories(In("empty"));
  Install("no-program");
  fs::remove(In("no-program/trelm"));
  ASSERT_TRUE(base::WriteFileAtomic(In("empty/trelm"), ""));
  fs::create_directories(In("huge"));
  ASSERT_TRUE(base::WriteFileAtomic(In("huge/trelm"), ""));
  // 10 MiB of spaces exceeds the limit of 1048576 bytes, so the read is refused before any
  // parsing.
  ASSERT_TRUE(base::WriteFileAtomic(In("huge/release.json"), std::string(10 << 20, ' ')));
  fs::create_directories(In("binary"));
  ASSERT_TRUE(base::WriteFileAtomic(In("binary/trelm"), ""));
  // The explicit length carries the bytes after the embedded NUL into the file.
  ASSERT_TRUE(base::WriteFileAtomic(In("binary/release.json"), std::string("{\"version\":\"v\0\xff\"}", 18)));
  struct Case {
    std::string target;
    std::string message;
  };
  // The first three targets fail on their name alone. "../runtime/v1" and the absolute path do
  // lead to an installed version, but only a bare name is accepted.
  const Case cases[] = {
      {"..", "runtime current link invalid: runtime version name \"..\" invalid"},
      {"../runtime/v1", "runtime current link invalid: runtime version name \"../runtime/v1\" invalid"},
      {In("v1"), "runtime current link invalid: runtime version name \"" + In("v1") + "\" invalid"},
      {"empty", "runtime metadata unreadable: open " + In("empty/release.json") + ": no such file or directory"},
      {"huge", "runtime metadata unreadable: read " + In("huge/release.json") +
                   ": file too large (more than 1048576 bytes)"},
      {"no-program", "runtime executable missing: stat " + In("no-program/trelm") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    Link(c.target);
    auto current = Current(Root());
    ASSERT_FALSE(current) << c.target;
    EXPECT_EQ(current.error().message(), c.message);
    // ErrNotInstalled is kept for a link that cannot be read; a link to a broken version must be
    // distinguishable from it.
    EXPECT_FALSE(base::Is(current.error(), ErrNotInstalled));
    EXPECT_FALSE(Installed(Root()));
  }
  fs::create_directories(In("deep"));
  ASSERT_TRUE(base::WriteFileAtomic(In("deep/trelm"), ""));
  // 100000 brackets stay below the size limit, so this record reaches the parser and tests very
  // deep nesting.
  ASSERT_TRUE(base::WriteFileAtomic(In("deep/release.json"), std::string(100000, '[')));
  for (const char* target : {"binary", "deep"}) {
    Link(target);
    auto current = Current(Root());
    ASSERT_FALSE(current) << target;
    EXPECT_TRUE(current.error().message().starts_with("runtime metadata unreadable: release metadata invalid: "))
        << current.error().message();
    // Whatever the damaged record contains, the message stays on one line and short.
    EXPECT_EQ(current.error().message().find('\n'), std::string::npos) << target;
    EXPECT_LT(current.error().message().size(), 300u) << target;
  }
}

TEST_F(RuntimeDirTest, NoUsableLinkIsNotInstalled) {
  auto absent_root = Current(Root());
  ASSERT_FALSE(absent_root);
  EXPECT_TRUE(base::Is(absent_root.error(), ErrNotInstalled));
  EXPECT_EQ(absent_root.error().message(), "trelm runtime not installed");
  Install("v1");
  EXPECT_TRUE(base::Is(Current(Root()).error(), ErrNotInstalled)) << "no link";
  // readlink fails on a real folder just as it does on an absent entry.
  fs::create_directories(In("current"));
  EXPECT_TRUE(base::Is(Current(Root()).error(), ErrNotInstalled)) << "a real folder";
}

TEST_F(RuntimeDirTest, CollectsEverythingButTheKeptTheCurrentAndTheNextLink) {
  for (const char* version : {"v1", "v2", "v3", "v4"}) Install(version);
  ASSERT_TRUE(SwitchCurrent(Root(), "v2"));
  fs::create_directories(In(".staging-v5/x"));
  fs::create_directories(In(".discard-v1"));
  // ".current-next" and ".other" start with a dot, so they are no version names, and they lack the
  // two transient prefixes; GC leaves them. "loose-file" is a valid version name and is removed
  // although it is no folder.
  fs::create_symlink("v3", In(".current-next"));
  fs::create_directories(In(".other"));
  ASSERT_TRUE(base::WriteFileAtomic(In("loose-file"), ""));

  // "../v4" and "" are not valid names and are ignored, so v4 is not kept.
  ASSERT_TRUE(GC(Root(), {"v3", "../v4", ""}));
  EXPECT_EQ(EntriesOf(Root()), (std::set<std::string>{".current-next", ".other", "current", "v2", "v3"}));

  // With nothing kept, v3 goes as well, while v2 stays because the link names it.
  ASSERT_TRUE(GC(Root(), {}));
  EXPECT_EQ(EntriesOf(Root()), (std::set<std::string>{".current-next", ".other", "current", "v2"}));
}

TEST_F(RuntimeDirTest, CollectingWithAnUnreadableLinkKeepsOnlyTheKeptVersions) {
  for (const char* version : {"v1", "v2", "v3"}) Install(version);
  // With a folder in place of the link no version counts as current, so v2 and v3 go. The folder
  // itself stays, as GC skips that name.
  fs::create_directories(In("current"));
  ASSERT_TRUE(GC(Root(), {"v1"}));
  EXPECT_EQ(EntriesOf(Root()), (std::set<std::string>{"current", "v1"}));
  EXPECT_TRUE(GC(dir_.Join("missing-root"), {}));
}

TEST_F(RuntimeDirTest, CollectsFiftyVersions) {
  for (int i = 0; i < 50; ++i) Install("v" + std::to_string(i));
  ASSERT_TRUE(SwitchCurrent(Root(), "v7"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(GC(Root(), {"v3"}));
  // The time is printed for information only; no limit is asserted, so a slow machine cannot fail
  // the test.
  std::printf("GC of 50 versions: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  EXPECT_EQ(EntriesOf(Root()), (std::set<std::string>{"current", "v3", "v7"}));
}

}  // namespace
}  // namespace trelm::runtimedir
