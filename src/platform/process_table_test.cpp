/*
 * Checks process records against live processes: the test itself for a running one, and a forked
 * child for the zombie and gone states. The child is taken through those states in order, because
 * only its parent's waitpid moves it from one to the other.
 */
#include "platform/process_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/system_error.h"

namespace trelm::platform {
namespace {

TEST(ProcessTableTest, RecordsCarryAStableStartTimeAndTheEffectiveUser) {
  auto first = ReadProcessRecord(::getpid());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->pid, ::getpid());
  EXPECT_EQ(first->effective_uid, static_cast<std::uint32_t>(::geteuid()));
  EXPECT_NE(first->state, kProcStateZombie);
  // The start time counts from the Unix epoch; a value counted from boot would fall far below this
  // bound.
  EXPECT_GT(first->start_seconds, 1'600'000'000);
  EXPECT_GE(first->start_microseconds, 0);
  EXPECT_LT(first->start_microseconds, 1'000'000);
  auto again = ReadProcessRecord(::getpid());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->start_seconds, first->start_seconds);
  EXPECT_EQ(again->start_microseconds, first->start_microseconds);

  auto all = ReadAllProcessRecords();
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const auto& r) { return r.pid == ::getpid(); }));
  // kthreadd (PID 2 where the host's table is visible) is a kernel thread, not listed.
  if (ReadProcessRecord(2) && !ReadProcessArgumentArea(2)) {
    EXPECT_FALSE(std::any_of(all->begin(), all->end(), [](const auto& r) { return r.pid == 2; }));
  }
}

TEST(ProcessTableTest, AGoneProcessIsESRCHAndAZombieHasNoArguments) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  base::Result<ProcessTableRecord> record = ReadProcessRecord(child);
  // The child exits at once but may not be a zombie at the first read, so this polls for up to 200
  // x 5 ms, about one second.
  for (int i = 0; i < 200 && record && record->state != kProcStateZombie; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record = ReadProcessRecord(child);
  }
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->state, kProcStateZombie);
  auto area = ReadProcessArgumentArea(child);
  ASSERT_FALSE(area);
  EXPECT_TRUE(base::IsErrno(area.error(), EINVAL)) << area.error().message();
  ::waitpid(child, nullptr, 0);
  // Reaping has removed the table entry, so the same PID must now give ESRCH instead of a zombie
  // record.
  auto gone = ReadProcessRecord(child);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsErrno(gone.error(), ESRCH)) << gone.error().message();
}

}  // namespace
}  // namespace trelm::platform
