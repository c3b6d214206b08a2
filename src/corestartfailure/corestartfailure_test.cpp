/*
 * Checks the record's round trip, its refusals and its clean-up against real files in a temporary
 * folder. To reach the branch where a listing breaks off, the binary defines its own readdir,
 * steered by two atomics that the last test sets and resets. While the countdown is negative,
 * calls go straight through to the real function.
 */
#include "corestartfailure/corestartfailure.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace {

// Failure injection at the C library: this binary's readdir is found before the C library's,
// so the directory iterator can be made to fail half-way through a folder, which no real file
// system here does on demand.
std::atomic<int> entries_before_read_error{-1};
std::atomic<int> injected_read_errors{0};

}  // namespace

// The countdown is the number of calls that still succeed. With 4, four calls pass and lower it to
// 0, and the fifth fails. It then stays at 0, so further calls would fail and be counted too.
extern "C" dirent* readdir(DIR* dir) {
  using ReaddirFn = dirent* (*)(DIR*);
  // RTLD_NEXT finds the C library's readdir behind this one; the static looks it up once.
  static const auto real = reinterpret_cast<ReaddirFn>(dlsym(RTLD_NEXT, "readdir"));
  int left = entries_before_read_error.load();
  if (left == 0) {
    injected_read_errors.fetch_add(1);
    // errno has to be set, because a null result with errno unchanged means the end of the folder,
    // not an error.
    errno = EIO;
    return nullptr;
  }
  if (left > 0) entries_before_read_error.store(left - 1);
  return real(dir);
}

namespace trelm::corestartfailure {
namespace {

// Pins the exact bytes, including key order and the default schema version. The offset +08:00 and
// all nine fractional digits must survive, so the time may not be turned into UTC or rounded. The
// code used is not one that IsKnownCode accepts, which neither Write nor Read minds.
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

// The braces around each stream close the file, and so flush it, before Read opens it. The version
// 2 record is otherwise complete, so it gets past decoding and reaches the version check.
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
  // Just the prefix is compared, since the rest is the JSON parser's own wording.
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
  // This name carries the temporary prefix, and the folder is empty, so a plain remove would
  // succeed on it; it survives because directories are skipped.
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
  // The first parent does not exist, which Remove accepts as a missing record. The second parent
  // is a regular file, so unlink fails with ENOTDIR. Discard must give the same verdict as Remove
  // in both cases, whatever its sweep meets.
  for (const std::string& path : {dir.Join("missing/core-start-failure.json"),
                                  dir.Join("file/core-start-failure.json")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Discard(path).has_value(), Remove(path).has_value());
  }
}

TEST(CoreStartFailure, DiscardEndsQuietlyWhenTheFolderStopsBeingReadable) {
  base::TempDir dir;
  std::string path = dir.Join("core-start-failure.json");
  { std::ofstream(path) << "{}"; }
  // Eight entries make sure that the listing needs more than the four calls allowed below.
  for (int i = 0; i < 8; ++i) { std::ofstream(dir.Join("entry-" + std::to_string(i))) << "x"; }
  injected_read_errors = 0;
  entries_before_read_error = 4;
  base::Status discarded = Discard(path);
  // Switched off before the checks, so later listings in this process reach the real readdir.
  entries_before_read_error = -1;
  EXPECT_TRUE(discarded);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Exactly one injected error shows that the failure was reached and that the iteration stopped
  // there.
  EXPECT_EQ(injected_read_errors.load(), 1);
}

}  // namespace
}  // namespace trelm::corestartfailure
