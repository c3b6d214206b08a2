/*
 * Runs the server list functions against real files in a temporary folder and checks what they
 * leave behind. Two tables carry much of it: one applies an edit to a sample file and compares the
 * whole result with a stored golden file, the other makes a call that must be refused and checks
 * the exact message and that the file was not rewritten. The remaining tests cover duplicate
 * names, odd entries, the choice of `current`, migration and a write that fails halfway.
 */
#include "setup/servers.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "base/file.h"
#include "setup/config_file.h"
#include "trelm_test_paths.h"

namespace trelm::setup {
namespace {

// A missing sample fails the test without stopping it and reads as empty text, so even if a later
// comparison happens to match, the test still fails.
std::string Testdata(std::string_view name) {
  auto text = base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/src/setup/testdata/" + std::string(name));
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : "";
}

// Each test gets its own fixture object and so its own folder. dir_ must stay above path_, because
// members are initialised in the order they are declared and path_ is built from dir_.
class ConfigFixture : public ::testing::Test {
 protected:
  std::string Put(const std::string& text) {
    EXPECT_TRUE(base::WriteFileAtomic(path_, text).has_value());
    return path_;
  }
  // An unreadable file yields a marker text, so comparing it with the expected contents fails
  // instead of throwing.
  std::string Contents() const { return base::ReadFile(path_).value_or("<unreadable>"); }
  // The file's inode and modification time: a rewrite, even of the same bytes, changes them.
  std::tuple<ino_t, time_t, long> Stamp() const {
    struct stat st {};
    EXPECT_EQ(::lstat(path_.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }

  base::TempDir dir_;
  std::string path_ = dir_.path() + "/config.yaml";
};

using Edit = std::function<base::Status(const std::string& path)>;

// input and golden are names of files in testdata, not their text; edit gets the path of a fresh
// copy of the input.
struct GoldenCase {
  std::string name;
  std::string input;
  Edit edit;
  std::string golden;
};

TEST_F(ConfigFixture, EditsChangeOnlyTheirLinesAndKeepCommentsAndOrder) {
  const GoldenCase cases[] = {
      {"add appends an entry", "servers.yaml",
       [](const std::string& p) -> base::Status {
         auto added = AddServer(p, "kyoto", "trojan://pw@kyoto.example:443", "");
         if (!added) return base::Fail(added.error());
         EXPECT_TRUE(*added);
         return base::Ok();
       },
       "servers.add.golden"},
      {"current takes the stored name", "servers.yaml",
       [](const std::string& p) { return SetCurrentServer(p, "  osaka "); }, "servers.current.golden"},
      {"replace keeps the quote style and drops the udp link", "servers.yaml",
       [](const std::string& p) { return ReplaceServerLink(p, "TOKYO", " trojan://pw@tokyo2.example:443 ", ""); },
       "servers.replace.golden"},
      {"rename moves current along", "servers.yaml",
       [](const std::string& p) { return RenameServer(p, "Tokyo", "Kyoto"); }, "servers.rename.golden"},
      {"remove drops the entry's lines only", "servers.yaml",
       [](const std::string& p) { return RemoveServer(p, "osaka"); }, "servers.remove.golden"},
      {"add to a legacy file migrates it first", "legacy.yaml",
       [](const std::string& p) -> base::Status {
         auto added = AddServer(p, "kyoto", "trojan://pw@kyoto.example:443", "");
         if (!added) return base::Fail(added.error());
         return base::Ok();
       },
       "legacy.add.golden"},
  };
  // All cases share one path, and Put writes the input again for each, so no case sees the edits
  // of the one before.
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put(Testdata(c.input));
    ASSERT_TRUE(c.edit(path).has_value());
    EXPECT_EQ(Contents(), Testdata(c.golden));
    // The links in the file carry passwords, so it must end up readable and writable by its owner
    // alone, mode 0600.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(base::ReadFile(path + ".tmp").has_value()) << "side file left behind";
  }
}

// AddServer returns whether it appended, while Edit wants a plain Status; this keeps the error and
// drops the bool so both fit one table.
base::Status Dropped(const base::Result<bool>& added) {
  if (!added) return base::Fail(added.error());
  return base::Ok();
}

// Here input is the YAML text itself, unlike in GoldenCase, so a case can give a line or two of
// its own without a sample file.
struct RefusalCase {
  std::string name;
  std::string input;
  Edit edit;
  std::string message;
};

TEST_F(ConfigFixture, RefusalsLeaveTheFileUntouched) {
  const std::string list = Testdata("servers.yaml");
  const std::string legacy = Testdata("legacy.yaml");
  // The sample list holds tokyo, which is current, and Osaka. Names match without regard to case
  // or outer blanks, which is why OSAKA clashes and " TOKYO " counts as the server in use. A clash
  // is reported with the stored name, an unknown or current server with the argument as given.
  const RefusalCase cases[] = {
      {"current of an unknown name", list, [](auto& p) { return SetCurrentServer(p, "nara"); },
       "there is no server named \"nara\"; the list has: tokyo, Osaka"},
      {"current without a list", legacy, [](auto& p) { return SetCurrentServer(p, "x"); },
       "the config has no servers list; add one first with trelm setup or trelm server add"},
      {"add with an invalid name", list,
       [](auto& p) { return Dropped(AddServer(p, "a b", "trojan://pw@h:443", "")); },
       "服务器名字只允许字母数字与 . _ -,got \"a b\""},
      {"add named like a folder", list, [](auto& p) { return Dropped(AddServer(p, "..", "trojan://pw@h:443", "")); },
       "服务器名字不能只由点组成,got \"..\""},
      {"rename to a folder's name", list, [](auto& p) { return RenameServer(p, "tokyo", "."); },
       "服务器名字不能只由点组成,got \".\""},
      {"add with a blank link", list, [](auto& p) { return Dropped(AddServer(p, "x", "  ", "")); },
       "the link for server \"x\" must not be empty"},
      {"replace without a list", legacy, [](auto& p) { return ReplaceServerLink(p, "x", "trojan://pw@h:443", ""); },
       "the config has no servers list"},
      {"replace of an unknown name", list,
       [](auto& p) { return ReplaceServerLink(p, "nara", "trojan://pw@h:443", ""); },
       "there is no server named \"nara\""},
      {"rename onto another server", list, [](auto& p) { return RenameServer(p, "tokyo", "OSAKA"); },
       "there is already a server named \"Osaka\""},
      {"rename of an unknown name", list, [](auto& p) { return RenameServer(p, "nara", "kobe"); },
       "there is no server named \"nara\""},
      {"rename to an invalid name", list, [](auto& p) { return RenameServer(p, "tokyo", ""); },
       "服务器名字不能为空"},
      {"remove the current server in other spelling", list, [](auto& p) { return RemoveServer(p, " TOKYO "); },
       "\" TOKYO \" is the server currently in use; switch away with trelm server use <another name> before "
       "removing it"},
      {"remove an unknown name", list, [](auto& p) { return RemoveServer(p, "nara"); },
       "there is no server named \"nara\""},
      {"remove without a list", legacy, [](auto& p) { return RemoveServer(p, "x"); }, "the config has no servers list"},
      {"migrate with nothing to migrate", "global: true\n", [](auto& p) { return MigrateLegacyServer(p, "x"); },
       "the config has no server to migrate"},
      {"edit of a non-mapping file", "- a\n- b\n", [](auto& p) { return RemoveServer(p, "x"); },
       "the config " + path_ + " is not a YAML mapping"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.input);
    // Taken after Put, which itself replaces the file, so that only the edit under test can change
    // it.
    const auto stamp = Stamp();
    auto result = c.edit(path_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(Contents(), c.input);
    EXPECT_EQ(Stamp(), stamp) << "the file was rewritten";
  }
}

TEST_F(ConfigFixture, DuplicateNamesMeanTheFirstEntry) {
  // a and A are the same name to SameServerName. current is b, which matches neither, so
  // RemoveServer further down is not refused for removing the server in use.
  const std::string dup =
      "servers:\n    - name: a\n      link: trojan://pw@a1:443\n    - name: A\n      link: trojan://pw@a2:443\n"
      "current: b\n";
  Put(dup);
  // Entry A also matches the old name, so it neither counts as a clash nor gets renamed.
  ASSERT_TRUE(RenameServer(path_, "a", "first").has_value());
  auto list = ListServers(path_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->servers.size(), 2u);
  EXPECT_EQ(list->servers[0].name, "first");
  EXPECT_EQ(list->servers[1].name, "A");

  Put(dup);
  // Asking for A finds entry 0 first, so its stored spelling a is what gets written.
  ASSERT_TRUE(SetCurrentServer(path_, "A").has_value());
  EXPECT_EQ(ListServers(path_)->current, "a");

  Put(dup);
  ASSERT_TRUE(ReplaceServerLink(path_, "A", "trojan://pw@new:443", "").has_value());
  EXPECT_EQ(ListServers(path_)->servers[0].link, "trojan://pw@new:443");
  EXPECT_EQ(ListServers(path_)->servers[1].link, "trojan://pw@a2:443");

  Put(dup);
  ASSERT_TRUE(RemoveServer(path_, "a").has_value()) << "every entry of that name goes";
  EXPECT_TRUE(ListServers(path_)->servers.empty());
}

TEST_F(ConfigFixture, ListsWhatTheFileHolds) {
  Put(Testdata("legacy.yaml"));
  auto legacy = ListServers(path_);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_FALSE(legacy->has_list);
  EXPECT_TRUE(legacy->servers.empty());

  // An empty sequence is still a list, unlike the legacy file above, and the unknown key next to
  // it does not disturb the reading.
  Put("servers: []\ncurrent: x\nunknown_key: {a: 1}\n");
  auto empty = ListServers(path_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->has_list);
  EXPECT_TRUE(empty->servers.empty());
  EXPECT_EQ(empty->current, "x");

  // The plain text entry keeps its place with empty fields. Were it skipped, b would be read at
  // index 0 while it is entry 1 in the file, and an edit by index would hit the wrong entry.
  Put("servers:\n    - just a text\n    - name: ' b '\n      link: l\n");
  auto odd = ListServers(path_);
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(odd->servers.size(), 2u);
  EXPECT_EQ(odd->servers[0].name, "");
  EXPECT_EQ(odd->servers[1].name, " b ");

  auto missing = ListServers(dir_.path() + "/nothing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrConfigUnreadable));
  EXPECT_TRUE(missing.error().message().starts_with("reading the config " + dir_.path() + "/nothing.yaml: "));
}

TEST_F(ConfigFixture, AddUpdatesAnEntryOfTheSameNameKeepingItsSpelling) {
  Put(Testdata("servers.yaml"));
  // White space around a pasted link never reaches the file.
  auto added = AddServer(path_, "TOKYO", " trojan://pw@t3.example:443\n", "");
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(*added);
  auto list = ListServers(path_);
  ASSERT_EQ(list->servers.size(), 2u);
  EXPECT_EQ(list->servers[0].name, "tokyo");
  EXPECT_EQ(list->servers[0].link, "trojan://pw@t3.example:443");
  // The empty udp argument clears the entry's UDP link rather than leaving an old one beside the
  // new link.
  EXPECT_EQ(list->servers[0].udp, "");
  ASSERT_TRUE(AddServer(path_, "nagoya", "\ttrojan://pw@n.example:443 ", "").value());
  EXPECT_EQ(ListServers(path_)->servers.back().link, "trojan://pw@n.example:443");
}

TEST_F(ConfigFixture, FirstServerBecomesCurrentOnlyWhenNoneIs) {
  // The file starts with neither servers nor current. Adding one makes the list and then settles
  // current on it; adding two finds current set, leaves it alone and lands in the list above that
  // key.
  Put("global: true\n");
  ASSERT_TRUE(AddServer(path_, "one", "trojan://pw@one:443", "hysteria2://pw@one:8443/").has_value());
  ASSERT_TRUE(AddServer(path_, "two", "trojan://pw@two:443", "").has_value());
  EXPECT_EQ(Contents(),
            "global: true\nservers:\n    - name: one\n      link: trojan://pw@one:443\n      udp: "
            "hysteria2://pw@one:8443/\n    - name: two\n      link: trojan://pw@two:443\ncurrent: one\n");
}

TEST_F(ConfigFixture, MigrateNamesTheLegacyServer) {
  Put(Testdata("legacy.yaml"));
  ASSERT_TRUE(MigrateLegacyServer(path_, "home").has_value());
  auto list = ListServers(path_);
  ASSERT_TRUE(list->has_list);
  ASSERT_EQ(list->servers.size(), 1u);
  EXPECT_EQ(list->servers[0].name, "home");
  // The legacy layout keeps the UDP link in `udp.transport`; migration has to carry it into the
  // entry.
  EXPECT_EQ(list->servers[0].udp, "hysteria2://pw@old.example:8443/");
  EXPECT_EQ(list->current, "home");
  const std::string after = Contents();
  ASSERT_TRUE(MigrateLegacyServer(path_, "again").has_value()) << "a list is left alone";
  EXPECT_EQ(Contents(), after);
}

TEST_F(ConfigFixture, AFailedRenameLeavesNoSideFile) {
  const std::string folder = dir_.path() + "/ro";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/config.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(path, "servers: []\n").has_value());
  // A folder where the file should be makes the rename fail after the side file was written.
  const std::string blocked = folder + "/blocked.yaml";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((blocked + "/x").c_str(), 0700), 0);
  // Calls the writer directly, with no load in front of it that could fail on the folder first.
  auto written = WriteConfigBytes(blocked, "a: 1\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(base::Is(written.error(), ErrConfigUnwritable));
  EXPECT_TRUE(written.error().message().starts_with("replacing the config " + blocked + ": "));
  EXPECT_FALSE(base::ReadFile(blocked + ".tmp").has_value());
}

}  // namespace
}  // namespace trelm::setup
