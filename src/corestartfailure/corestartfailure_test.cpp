#include "corestartfailure/corestartfailure.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::corestartfailure {
namespace {

TEST(CoreStartFailure, WriteAndReadBackWithNanosecondsAndOffset) {
  base::TempDir dir;
  std::string path = dir.Join("core-start-failure.json");
  auto at = base::ParseRFC3339("2026-12-15T09:46:16.123456789+08:00").value();
  ASSERT_TRUE(Write(path, {.pid = 4242, .at = at, .code = "tunnel_unhealthy"}));
  EXPECT_EQ(base::ReadFile(path).value(),
            R"({"schema_version":1,"pid":4242,"at":"2026-12-15T09:46:16.123456789+08:00","code":"tunnel_unhealthy"})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  auto record = Read(path);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->pid, 4242);
  EXPECT_EQ(record->at, at);
  EXPECT_EQ(record->code, "tunnel_unhealthy");
}

TEST(CoreStartFailure, ReadRefusesOtherSchemasAndBrokenRecords) {
  base::TempDir dir;
  std::string path = dir.Join("r.json");
  { std::ofstream(path) << R"({"schema_version":2,"pid":1,"at":"2026-12-15T01:46:16Z","code":"other"})"; }
  auto unknown = Read(path);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownSchema));
  EXPECT_EQ(unknown.error().message(), "core start failure record: unknown schema version: 2");

  { std::ofstream(path) << "{"; }
  auto broken = Read(path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse core start failure record: "));

  auto missing = Read(dir.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));
}

TEST(CoreStartFailure, DiscardRemovesLeftoversButNotDirectories) {
  base::TempDir dir;
  std::string path = dir.Join("core-start-failure.json");
  EXPECT_TRUE(Remove(path));
  { std::ofstream(path) << "{}"; }
  { std::ofstream(dir.Join(".core-start-failure-123")) << "partial"; }
  std::filesystem::create_directory(dir.Join(".core-start-failure-dir"));
  { std::ofstream(dir.Join("unrelated")) << "keep"; }
  EXPECT_TRUE(Discard(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir.Join(".core-start-failure-123")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join(".core-start-failure-dir")));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("unrelated")));
}

TEST(CoreStartFailure, DiscardIgnoresFoldersItCannotList) {
  base::TempDir dir;
  { std::ofstream(dir.Join("file")) << "x"; }
  for (const std::string& path : {dir.Join("missing/core-start-failure.json"),
                                  dir.Join("file/core-start-failure.json")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Discard(path).has_value(), Remove(path).has_value());
  }
}

}  // namespace
}  // namespace trelm::corestartfailure
