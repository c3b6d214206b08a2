/*
 * Runs WriteConfig and UpdateTransports on real files in a temporary directory and compares bytes,
 * permissions and error messages; StaleUDPTransport is tested on plain values. The fixture holds
 * the path and the helpers that read the file's state, and SudoUID fixes the one environment
 * variable that shows in the output. Tables of cases reuse one path, so each case starts by
 * replacing what the last one left.
 */
#include "setup/first_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include "base/file.h"
#include "setup/links.h"
#include "trelmlink/code.h"
#include "yaml/line_diff_testing.h"

namespace trelm::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using yaml::testing::LineDiff;

constexpr char kA[] = "trelm://AAAA";
constexpr char kB[] = "trelm://BBBB";
constexpr char kUDP[] = "hysteria2://pw@old.example:443";

// SUDO_UID for one test, put back afterwards.
class SudoUID {
 public:
  explicit SudoUID(const char* value) {
    // Copied into a string at once, because the pointer from getenv may not outlive the setenv or
    // unsetenv below.
    if (const char* old = std::getenv("SUDO_UID")) saved_ = old;
    // Null removes the variable, which is a different case from setting it to the empty string;
    // the goldens cover both.
    value == nullptr ? ::unsetenv("SUDO_UID") : ::setenv("SUDO_UID", value, 1);
  }
  ~SudoUID() { saved_ ? ::setenv("SUDO_UID", saved_->c_str(), 1) : ::unsetenv("SUDO_UID"); }

 private:
  std::optional<std::string> saved_;
};

// A fresh directory for each test. The parent etc/trelm does not exist at first: WriteConfig makes
// it itself, while tests that call Write beforehand create it.
class FirstConfig : public ::testing::Test {
 protected:
  void Write(std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(path, text)); }
  std::string Read() const { return base::ReadFile(path).value(); }
  // The file's inode and modification time: a rewrite, even of the same bytes, changes them.
  std::tuple<ino_t, time_t, long> Stamp() const {
    // lstat, so that a symbolic link at the path would give its own inode and not its target's.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  mode_t Mode() const {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // Keeps the setuid, setgid and sticky bits besides the permissions, so a comparison with 0600
    // also shows that none of them is set.
    return st.st_mode & 07777;
  }

  base::TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::string path = dir.Join("etc/trelm/config.yaml");
};

// Compares the whole file, so key order, the four-space indent and the absence of an unused key
// are all pinned. The owner cases show that blanks around the number are dropped and that 0, a
// negative number and text leave owner_uid out.
TEST_F(FirstConfig, WriteConfigGoldens) {
  const struct {
    const char* name;
    std::vector<std::string> links;
    std::string udp;
    const char* sudo_uid;
    std::string want;
  } cases[] = {
      {"one link", {kA}, "", nullptr, "server: trelm://AAAA\nglobal: true\nkillswitch: true\n"},
      {"with udp", {kA}, kUDP, nullptr,
       "server: trelm://AAAA\nglobal: true\nkillswitch: true\nudp:\n    transport: hysteria2://pw@old.example:443\n"},
      {"two links", {kA, kB}, "", nullptr,
       "transports:\n    - trelm://AAAA\n    - trelm://BBBB\nglobal: true\nkillswitch: true\n"},
      {"owner", {kA}, "", "501", "server: trelm://AAAA\nglobal: true\nkillswitch: true\nowner_uid: 501\n"},
      {"owner with blanks", {kA}, "", " 502 ", "server: trelm://AAAA\nglobal: true\nkillswitch: true\nowner_uid: 502\n"},
      {"empty owner", {kA}, "", "", "server: trelm://AAAA\nglobal: true\nkillswitch: true\n"},
      {"root owner", {kA}, "", "0", "server: trelm://AAAA\nglobal: true\nkillswitch: true\n"},
      {"negative owner", {kA}, "", "-3", "server: trelm://AAAA\nglobal: true\nkillswitch: true\n"},
      {"owner no number", {kA}, "", "x", "server: trelm://AAAA\nglobal: true\nkillswitch: true\n"},
      // A link that would break the line is quoted so it reads back as the same text.
      {"hostile link", {"ss://a@b:1 #x\nkillswitch: false"}, "", nullptr,
       "server: \"ss://a@b:1 #x\\nkillswitch: false\"\nglobal: true\nkillswitch: true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, even with null, so that running the tests under sudo does not add an
    // owner_uid line.
    SudoUID uid(c.sudo_uid);
    // Forced because from the second case on the file of the previous one is in the way. The first
    // case runs with no parent directory and so covers its creation.
    ASSERT_TRUE(WriteConfig(path, c.links, c.udp, /*force=*/true));
    EXPECT_EQ(Read(), c.want);
    EXPECT_EQ(Mode(), 0600);
  }
}

TEST_F(FirstConfig, WriteConfigRefusesWithoutLinkOrOverAnExistingFile) {
  // Force is on, so only the missing link can be the reason for the refusal.
  EXPECT_EQ(WriteConfig(path, {}, "", true).error().message(), "setup: no transport link");
  std::filesystem::create_directories(dir.Join("etc/trelm"));
  Write("# mine\nserver: ss://old\n");
  auto refused = WriteConfig(path, {kA}, "", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "a config already exists at " + path + " (pass --force to overwrite it)");
  EXPECT_EQ(Read(), "# mine\nserver: ss://old\n");
}

TEST_F(FirstConfig, ForceReplacesAnOpenFileAndASymbolicLinkAsEntries) {
  SudoUID uid(nullptr);
  std::filesystem::create_directories(dir.Join("etc/trelm"));
  Write("server: ss://old\n");
  // Opens the permissions first; otherwise a 0600 afterwards could simply be the mode the old file
  // had.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteConfig(path, {kA}, "", true));
  EXPECT_EQ(Mode(), 0600);

  // The link is replaced by the file; what it pointed at is never written through.
  const std::string target = dir.Join("elsewhere.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(target, "keep: me\n"));
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  // The target exists and is a regular file, yet it is the link at the path that is refused; the
  // same call with force then succeeds.
  EXPECT_FALSE(WriteConfig(path, {kA}, "", false)) << "a link counts as an existing config";
  ASSERT_TRUE(WriteConfig(path, {kA}, "", true));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(base::ReadFile(target).value(), "keep: me\n");
}

TEST_F(FirstConfig, AFailedRenameLeavesNoSideFile) {
  // A directory that is not empty cannot be replaced by renaming a file over it, so the write gets
  // as far as the last step and fails there. Force is needed to get past the existence check,
  // which a directory would trip too.
  std::filesystem::create_directories(path + "/occupied");
  auto failed = WriteConfig(path, {kA}, "", true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("replacing the config " + path + ": "));
  // The side file next to the config must be cleaned up on failure, as it would hold the links.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Has what an edit could damage: a comment after the server value, a two-space indent, a second
// key under udp and a section that has nothing to do with transports.
constexpr char kServerFile[] =
    "# my trelm\n"
    "server: ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388  # main\n"
    "global: true\n"
    "udp:\n"
    "  mode: proxy\n"
    "  transport: hysteria2://pw@old.example:443\n"
    "rules:\n"
    "  - direct: ['*.lan']\n";

// The counterpart with a list in place of server and no udp section; the comment above the list is
// in none of the expected diffs and so has to survive.
constexpr char kTransportsFile[] =
    "global: false\n"
    "# failover, main first\n"
    "transports:\n"
    "  - trelm://OLD1\n"
    "  - trelm://OLD2\n"
    "killswitch: true\n";

// Each case lists the lines that may differ, removed ones with "-" and added ones with "+"; a
// change to any other line makes the diff longer and fails. New list items take the file's
// two-space indent, while a udp section added to a file without one uses four.
TEST_F(FirstConfig, UpdateTransportsChangesOnlyTheTransportLines) {
  const struct {
    const char* name;
    const char* before;
    std::vector<std::string> links;
    std::string udp;
    std::vector<std::string> diff;
  } cases[] = {
      {"one link replaces server, comment kept", kServerFile, {kA}, "",
       {"-server: ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388  # main", "+server: trelm://AAAA  # main"}},
      {"one link on transports appends server at the end", kTransportsFile, {kA}, "",
       {"-transports:", "-  - trelm://OLD1", "-  - trelm://OLD2", "+server: trelm://AAAA"}},
      {"two links on server", kServerFile, {kA, kB}, "",
       {"-server: ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388  # main", "+transports:", "+  - trelm://AAAA",
        "+  - trelm://BBBB"}},
      {"two links on transports", kTransportsFile, {kA, kB}, "",
       {"-  - trelm://OLD1", "-  - trelm://OLD2", "+  - trelm://AAAA", "+  - trelm://BBBB"}},
      {"udp link replaces the transport", kServerFile, {kA}, "hysteria2://pw@new.example:443",
       {"-server: ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388  # main", "+server: trelm://AAAA  # main",
        "-  transport: hysteria2://pw@old.example:443", "+  transport: hysteria2://pw@new.example:443"}},
      {"udp link on a file without udp", kTransportsFile, {kA}, "hysteria2://pw@new.example:443",
       {"-transports:", "-  - trelm://OLD1", "-  - trelm://OLD2", "+server: trelm://AAAA", "+udp:",
        "+    transport: hysteria2://pw@new.example:443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir.Join("etc/trelm"));
    Write(c.before);
    auto before = UpdateTransports(path, c.links, c.udp);
    ASSERT_TRUE(before) << before.error().message();
    std::vector<std::string> diff = LineDiff(c.before, Read());
    // Both sides are sorted, so the test checks which lines changed and how often, but not where
    // the new ones stand.
    std::sort(diff.begin(), diff.end());
    std::vector<std::string> want = c.diff;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(diff, want);
    EXPECT_EQ(Mode(), 0600);
  }
}

TEST_F(FirstConfig, UpdateTransportsReportsWhatItFound) {
  std::filesystem::create_directories(dir.Join("etc/trelm"));
  Write(kServerFile);
  auto before = UpdateTransports(path, {kA}, "");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Server, "ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388");
  // A file with server reports no transports, and the second half checks the reverse, where Server
  // is empty and the old links come back in file order.
  EXPECT_THAT(before->Transports, IsEmpty());
  // An empty UDP link leaves the old transport in place, and says so.
  EXPECT_EQ(before->UDPTransport, "hysteria2://pw@old.example:443");
  EXPECT_THAT(Read(), ::testing::HasSubstr("  transport: hysteria2://pw@old.example:443\n"));

  Write(kTransportsFile);
  before = UpdateTransports(path, {kA}, "");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Server, "");
  EXPECT_THAT(before->Transports, ElementsAre("trelm://OLD1", "trelm://OLD2"));
  EXPECT_EQ(before->UDPTransport, "");
}

// The cases fail at different stages: before the file is opened, while it is parsed, on the kind
// of its root, and on the udp section during the edit.
TEST_F(FirstConfig, UpdateTransportsRefusalsLeaveTheFileAlone) {
  const struct {
    const char* name;
    const char* text;  // null: no file
    std::vector<std::string> links;
    std::string udp;
    std::string message;
  } cases[] = {
      {"no link", kServerFile, {}, "", "setup: no transport link"},
      {"sequence at the top", "- a\n- b\n", {kA}, "", "the config PATH is not a YAML mapping"},
      {"empty file", "", {kA}, "", "the config PATH is not a YAML mapping"},
      {"udp is no mapping", "server: x\nudp: [a]\n", {kA}, kUDP, "the config's udp section is not a mapping"},
      {"not yaml", "server: [\n", {kA}, "", "parsing the config PATH: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir.Join("etc/trelm"));
    Write(c.text);
    // Comparing the text alone would miss a rewrite of the same bytes; the stamp, taken after
    // Write, catches it.
    const auto stamp = Stamp();
    auto updated = UpdateTransports(path, c.links, c.udp);
    ASSERT_FALSE(updated);
    EXPECT_EQ(Stamp(), stamp) << "the file was rewritten";
    std::string want = c.message;
    // The temporary path is known only at run time, so the table says PATH and its 4 characters
    // are replaced here. The prefix match leaves room for the parser's own detail after "parsing
    // the config".
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_THAT(updated.error().message(), ::testing::StartsWith(want));
    EXPECT_EQ(Read(), c.text);
  }
}

TEST(StaleUDPTransport, OnlyAUDPTransportLeftOnTheOldServerIsStale) {
  const struct {
    const char* name;
    TransportsBefore before;
    std::string new_server;
    std::optional<std::string> want;
  } cases[] = {
      {"stale", {"ss://YWVzLTI1Ni1nY206cGFzcw@Old.Example:8388", {}, "hysteria2://pw@old.example:443"},
       "ss://YWVzLTI1Ni1nY206cGFzcw@new.example:8388", "old.example"},
      {"stale across an envelope", {"ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388", {}, "hysteria2://pw@old.example:443"},
       trelmlink::Encode("ss://YWVzLTI1Ni1nY206cGFzcw@new.example:8388"), "old.example"},
      {"same host again", {"ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388", {}, "hysteria2://pw@old.example:443"},
       "trojan://pw@OLD.example:443", std::nullopt},
      {"udp on a third host", {"ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388", {}, "hysteria2://pw@udp.example:443"},
       "ss://YWVzLTI1Ni1nY206cGFzcw@new.example:8388", std::nullopt},
      {"transports configuration", {"", {"ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388"}, "hysteria2://pw@old.example:443"},
       "ss://YWVzLTI1Ni1nY206cGFzcw@new.example:8388", std::nullopt},
      {"no udp transport", {"ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388", {}, "  "},
       "ss://YWVzLTI1Ni1nY206cGFzcw@new.example:8388", std::nullopt},
      {"unreadable new host", {"ss://YWVzLTI1Ni1nY206cGFzcw@old.example:8388", {}, "hysteria2://pw@old.example:443"},
       "not a link", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StaleUDPTransport(c.before, c.new_server), c.want);
  }
}

}  // namespace
}  // namespace trelm::setup
