/*
 * Runs the writer in fresh temporary folders and reads back the bytes, the permission bits and the
 * folder's entries. The cases cover the exact text and mode under several umasks, the creation of
 * missing parents, the replacement of an existing file, and failures at encoding, at the folder
 * and at the rename. One record shared by the tests holds a number and a string with angle
 * brackets, so both layout and escaping show in the text.
 */
#include "fleetfile/write_json.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::fleetfile {
namespace {

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, so
// the result compares directly with 0600 or 0700. A failed stat is reported with the path, and the
// test goes on.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the old value is put back when the scope ends, even
// when an ASSERT returns early from the test.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

const base::json::Value kRecord = base::json::Object().Add("a", 1).Add("b", base::json::Array{"<x>"});

TEST(WriteJSONAtomic, WritesIndentedJSONWithTheModeWhateverTheUmask) {
  for (mode_t mask : {mode_t{000}, mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    base::TempDir dir;
    UmaskScope scope(mask);
    const std::string path = dir.Join("fleet/push-state.json");
    ASSERT_TRUE(WriteJSONAtomic(path, kRecord, 0600).has_value());
    EXPECT_EQ(base::ReadFile(path).value(), "{\n  \"a\": 1,\n  \"b\": [\n    \"\\u003cx\\u003e\"\n  ]\n}\n");
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode(dir.Join("fleet")), 0700u);
  }
}

TEST(WriteJSONAtomic, CreatesMissingParentsAndKeepsExistingFolders) {
  base::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.Join("etc/trelm/fleet/member.json");
  ASSERT_TRUE(WriteJSONAtomic(path, kRecord, 0600).has_value());
  EXPECT_EQ(Mode(dir.Join("etc")), 0700u);
  EXPECT_EQ(Mode(dir.Join("etc/trelm")), 0700u);
  EXPECT_EQ(Mode(dir.Join("etc/trelm/fleet")), 0700u);
  EXPECT_EQ(Mode(dir.path()), 0755u);
}

TEST(WriteJSONAtomic, ReplacesWholeAndLeavesNoTemporaryFiles) {
  base::TempDir dir;
  const std::string path = dir.Join("members-view.json");
  // A crash's leftover never collides with a later write's temporary file.
  const std::string leftover = dir.Join(".members-view.json.tmp-AAAAAA");
  ASSERT_TRUE(base::WriteFileAtomic(leftover, "partial").has_value());
  ASSERT_TRUE(WriteJSONAtomic(path, kRecord, 0600).has_value());
  // A different value and mode on the second write show that content and permission bits both come
  // from the latest call, not from the file being replaced.
  ASSERT_TRUE(WriteJSONAtomic(path, base::json::Object().Add("c", true), 0640).has_value());
  EXPECT_EQ(base::ReadFile(path).value(), "{\n  \"c\": true\n}\n");
  EXPECT_EQ(Mode(path), 0640u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_THAT(names, testing::UnorderedElementsAre("members-view.json", ".members-view.json.tmp-AAAAAA"));
  EXPECT_EQ(base::ReadFile(leftover).value(), "partial");
}

TEST(WriteJSONAtomic, AFailureLeavesTheOldFile) {
  base::TempDir dir;
  const std::string path = dir.Join("admin-view.json");
  ASSERT_TRUE(WriteJSONAtomic(path, kRecord, 0600).has_value());
  const std::string before = base::ReadFile(path).value();
  // A float that cannot be written fails before anything is touched.
  EXPECT_FALSE(WriteJSONAtomic(path, base::json::Object().Add("x", std::nan("")), 0600).has_value());
  // A parent that is a file fails at the folder.
  EXPECT_FALSE(WriteJSONAtomic(path + "/inner.json", kRecord, 0600).has_value());
  // A target that is a folder fails at the rename, and the temporary file goes with it.
  const std::string folder = dir.Join("taken");
  std::filesystem::create_directories(folder + "/inside");
  EXPECT_FALSE(WriteJSONAtomic(folder, kRecord, 0600).has_value());
  // A temporary file left behind by the failed writes would raise this count above 2.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // the file and the folder
  EXPECT_EQ(base::ReadFile(path).value(), before);
}

}  // namespace
}  // namespace trelm::fleetfile
