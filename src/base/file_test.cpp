/*
 * Runs the file helpers against real folders, each test in a TempDir of its own. The write tests
 * look at content, mode and folder listing together, so a leftover temporary file shows up as an
 * extra entry. The read tests cover the limit at its edges and the exact error texts, and the rest
 * checks cleanup of locked folders and flushing by path.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The mask drops the file type from st_mode and keeps the permission bits with setuid, setgid and
// sticky.
std::uint32_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sorted because directory order is unspecified. Names starting with a dot are included, so
// default temporary files are seen too.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Put(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(WriteFileAtomic, WritesContentWithTheExactModeAndLeavesNoTemporaryFile) {
  struct Case {
    WriteOptions options;
    std::uint32_t mode;
  };
  WriteOptions executable;
  executable.mode = 0755;
  executable.sync_file = false;
  executable.sync_dir = false;
  WriteOptions shared;
  shared.mode = 0644;
  const Case cases[] = {{{}, 0600}, {executable, 0755}, {shared, 0644}};
  // A umask of 077 would turn 0755 into 0700 and 0644 into 0600 if the mode were only passed at
  // creation, so the expected modes prove it is set explicitly. The umask belongs to the whole
  // process and is put back after the loop.
  mode_t old_umask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    std::string path = dir.Join("state.json");
    // Longer than the new content, so overwriting in place without truncating would leave a
    // visible tail.
    Put(path, "old content that is longer");
    ASSERT_TRUE(WriteFileAtomic(path, "new", c.options));
    EXPECT_EQ(*ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"state.json"});
  }
  ::umask(old_umask);
}

TEST(WriteFileAtomic, FailureLeavesTheTargetUntouched) {
  TempDir dir;
  {
    SCOPED_TRACE("rename onto a directory");
    std::string target = dir.Join("occupied");
    // A file cannot be renamed over a folder, so the failure comes at the rename, when the
    // temporary file is already written and closed. That exercises the cleanup in Commit.
    std::filesystem::create_directory(target);
    Put(target + "/inside", "kept");
    auto written = WriteFileAtomic(target, "data");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), StartsWith("rename " + dir.Join(".occupied-")));
    EXPECT_THAT(written.error().message(), HasSubstr(" " + target + ": is a directory"));
    EXPECT_TRUE(IsErrno(written.error(), EISDIR));
    EXPECT_EQ(*ReadFile(target + "/inside"), "kept");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"occupied"});
  }
  {
    SCOPED_TRACE("missing folder");
    auto written = WriteFileAtomic(dir.Join("no-such-dir/file"), "data");
    ASSERT_FALSE(written);
    // Create fails here, before any temporary file exists, and its message has "*" where the
    // random characters would be.
    EXPECT_EQ(written.error().message(),
              "open " + dir.Join("no-such-dir/.file-*.tmp") + ": no such file or directory");
  }
}

TEST(WriteFileAtomic, UnwritableFolderKeepsOldContent) {
  // Root bypasses permission bits, so the expected EACCES would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  TempDir dir;
  std::string sub = dir.Join("locked");
  std::filesystem::create_directory(sub);
  std::string path = sub + "/state";
  Put(path, "old");
  ::chmod(sub.c_str(), 0500);
  // Mode 0500 allows entering the folder but not adding entries, so creating the temporary file
  // fails. The old file itself is still writable: the error shows that it is not written in place.
  auto written = WriteFileAtomic(path, "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsErrno(written.error(), EACCES));
  EXPECT_EQ(*ReadFile(path), "old");
}

TEST(AtomicFile, NamesTheTemporaryFileAndRemovesItWhenAbandoned) {
  TempDir dir;
  std::string path = dir.Join("settings.json");
  Put(path, "old");
  WriteOptions options;
  options.sync_dir = false;
  options.temp_prefix = ".settings-";
  {
    auto file = AtomicFile::Create(path, options);
    ASSERT_TRUE(file);
    EXPECT_THAT(file->temp_path(), StartsWith(dir.Join(".settings-")));
    EXPECT_THAT(file->temp_path(), ::testing::EndsWith(".tmp"));
    ASSERT_TRUE(file->Write("partial"));
    // Two entries: the target and the temporary file. Leaving the scope without a Commit lets the
    // destructor remove the second.
    EXPECT_EQ(Entries(dir.path()).size(), 2u);
  }
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(*ReadFile(path), "old");

  auto file = AtomicFile::Create(path, options);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("pie"));
  ASSERT_TRUE(file->Write("ces"));
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(*ReadFile(path), "pieces");
  // The first Commit gave up the descriptor, so a second one fails instead of renaming again.
  EXPECT_FALSE(file->Commit());
}

TEST(ReadFile, BoundedRead) {
  TempDir dir;
  std::string path = dir.Join("data");
  Put(path, "0123456789");
  struct Case {
    std::size_t limit;
    bool ok;
  };
  // The file has 10 bytes: a limit of 10 still passes and 9 is the first to fail. The limit itself
  // is allowed; only more than that is too large.
  for (const Case c : {Case{11, true}, Case{10, true}, Case{9, false}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    auto read = ReadFileLimited(path, c.limit);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*read, "0123456789");
    } else {
      EXPECT_TRUE(Is(read.error(), ErrTooLarge));
      EXPECT_EQ(read.error().message(),
                "read " + path + ": file too large (more than " + std::to_string(c.limit) + " bytes)");
    }
  }
  // Files whose size the folder entry does not tell are bounded while reading.
  auto proc = ReadFileLimited("/proc/self/status", 16);
  // The kernel reports size 0 for this file, so the early size check lets it through, and the read
  // stops at 17 bytes, one more than allowed.
  ASSERT_FALSE(proc);
  EXPECT_TRUE(Is(proc.error(), ErrTooLarge));
  EXPECT_TRUE(ReadFileLimited("/proc/self/status", 1 << 20));
}

TEST(ReadFile, Errors) {
  TempDir dir;
  auto missing = ReadFile(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
  // A folder can be opened for reading; it is the read that fails, hence "read" and not "open" in
  // the message.
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(TempDir, RemovesEverythingIncludingLockedFolders) {
  std::string path;
  {
    TempDir dir;
    // Copied out because `dir` is gone by the time the path is checked.
    path = dir.path();
    // Folder a is then set to 0500, which still lets a/b be reached for its own chmod to 0.
    // Neither can be emptied in that state unless its mode is opened up first.
    std::filesystem::create_directories(dir.Join("a/b"));
    Put(dir.Join("a/b/file"), "x");
    ::chmod(dir.Join("a").c_str(), 0500);
    ::chmod(dir.Join("a/b").c_str(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SyncPath, FlushesAndReportsMissing) {
  TempDir dir;
  EXPECT_TRUE(SyncPath(dir.path()));
  auto missing = SyncPath(dir.Join("gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace trelm::base
