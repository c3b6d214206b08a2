/*
 * Tests the list refresh from checking a text through download, replacement and router rebuild to
 * the timed loop. The download tests share a fixture that puts a valid old pair of files in a
 * temporary directory, so the bytes found afterwards show whether a file was replaced, kept or
 * restored. A test sets the peer's replies first, then fetches, then looks at both the returned
 * error and the directory. The loop test runs a worker thread on a manual clock and has to see a
 * pending wait before each advance.
 */
#include "supervisor/lists/refresh.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/thread.h"
#include "supervisor/dns/http_test_peer.h"

namespace trelm::supervisor {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CheckLists, AcceptOnlyWhatReadsAsAList) {
  struct Case {
    std::string name;
    bool domains;
    // The expected error is compared as a prefix, so a row may stop before the quoted line or the
    // explanation that follows.
    std::string text, want_error;  // empty: accepted
  } cases[] = {
      {"domains", true, "# China\nqq.com\n\nWWW.Baidu.com.\nxn--fiqs8s.xn--fiqs8s\n_dmarc.x.cn\r\n",
       ""},
      {"top-level domain", true, "qq.com\ncom\n",
       "china_domain.txt line 2: \"com\" is a whole top-level domain and would send all of it direct"},
      {"top-level with its dot", true, "cn.\n", "china_domain.txt line 1: \"cn.\" is a whole top-level"},
      {"punycode top-level", true, "xn--fiqs8s\n", "china_domain.txt line 1: \"xn--fiqs8s\" is a whole"},
      {"the root", true, ".\n", "china_domain.txt line 1 is not a domain: \".\""},
      {"wildcard", true, "*\n", "china_domain.txt line 1 is not a domain: \"*\""},
      {"wildcard suffix", true, "*.com\n", "china_domain.txt line 1 is not a domain: \"*.com\""},
      {"every address", false, "0.0.0.0/0\n", "china_cidr4.txt line 1: 0.0.0.0/0 is shorter than /8"},
      {"empty domains", true, "", "china_domain.txt is empty"},
      {"only comments", true, "# nothing\n\n  \n", "china_domain.txt is empty"},
      {"html", true, "qq.com\n<html><body>", "china_domain.txt line 2 is not a domain: \"<html><body>\""},
      {"dnsmasq form", true, "server=/qq.com/114.114.114.114\n", "china_domain.txt line 1 is not a domain: "},
      {"space inside", true, "qq .com\n", "china_domain.txt line 1 is not a domain: "},
      {"long label", true, std::string(64, 'a') + ".cn\n", "china_domain.txt line 1 is not a domain: "},
      {"prefixes", false, "1.0.1.0/24\n# note\n223.255.252.0/23\n36.0.0.0/8\n", ""},
      {"empty prefixes", false, "\n", "china_cidr4.txt is empty"},
      {"catch-all half", false, "1.0.1.0/24\n0.0.0.0/1\n",
       "china_cidr4.txt line 2: 0.0.0.0/1 is shorter than /8 and would send too much of the internet direct"},
      {"slash seven", false, "36.0.0.0/7\n", "china_cidr4.txt line 1: 36.0.0.0/7 is shorter than /8"},
      {"bare address", false, "1.2.3.4\n", "china_cidr4.txt line 1 is not an IPv4 prefix: \"1.2.3.4\""},
      {"ipv6", false, "2001:db8::/32\n", "china_cidr4.txt line 1 is not an IPv4 prefix: "},
      {"garbage", false, "\x89PNG\r\n", "china_cidr4.txt line 1 is not an IPv4 prefix: "},
  };
  for (const Case& c : cases) {
    // The file name passed here only labels the error; the text comes from the row and no file is
    // read.
    base::Status checked = c.domains ? checkDomainList(kChinaDomainFile, c.text)
                                     : checkCIDR4List(kChinaCIDR4File, c.text);
    if (c.want_error.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not asked of
      // an accepted result.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message();
    } else {
      // An ASSERT, because the next line reads error(), which a successful result does not have.
      // It ends the whole test, so later rows do not run.
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_THAT(checked.error().message(), StartsWith(c.want_error)) << c.name;
    }
  }
}

TEST(ReadListFile, TrimsTheWholeTextAndSplitsAtNewlines) {
  base::TempDir dir;
  const std::string path = dir.path() + "/list";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. Trimming the whole text leaves "a.cn\nb.cn \nc.cn", so "b.cn " keeps
  // its inner trailing space: lines are not trimmed one by one.
  std::ofstream(path) << "\n  a.cn\nb.cn \nc.cn\n\n";
  EXPECT_THAT(readListFile(path), ElementsAre("a.cn", "b.cn ", "c.cn"));
  std::ofstream(path, std::ios::trunc) << "";
  // An empty file still gives one empty line, whereas an unreadable one gives no lines, so the two
  // cases can be told apart by size.
  EXPECT_THAT(readListFile(path), ElementsAre(""));
  EXPECT_TRUE(readListFile(dir.path() + "/none").empty());
}

class FetchListsTest : public ::testing::Test {
 protected:
  // The client's body limit is 1 MiB, far below kMaxListBytes, so the "too large" case needs a
  // body of just over 1 MiB instead of 32 MiB. The members are built before this body runs, so
  // Write can already use dir_.
  FetchListsTest() : client_(testing::UnboundDialer(), HTTPGetOptions{.max_body = 1 << 20}) {
    Write(kChinaDomainFile, "old.cn\n");
    Write(kChinaCIDR4File, "1.0.1.0/24\n");
  }
  void Write(std::string_view file, const std::string& content) const {
    std::ofstream(Path(file), std::ios::binary | std::ios::trunc) << content;
  }
  // Dereferences the result unchecked, so the file has to exist; use DirEntries to test for
  // absence.
  std::string Read(std::string_view file) const { return *base::ReadFile(Path(file)); }
  std::string Path(std::string_view file) const { return dir_.path() + "/" + std::string(file); }
  ListSources Sources() const { return {.domain = peer_.URL("/domains"), .cidr4 = peer_.URL("/cidrs")}; }
  // Lists everything in the directory, so a temporary file left behind by a replacement shows up
  // as an extra name. Sorting is needed because directory iteration has no defined order.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  base::TempDir dir_;
  testing::FixedReplies peer_;
  HTTPGetter client_;
};

TEST_F(FetchListsTest, AGoodPairReplacesBothFiles) {
  peer_.Set("/domains", 200, "new.cn\n");
  peer_.Set("/cidrs", 200, "36.0.0.0/8\n");
  auto fetched = fetchLists(base::Context::Background(), client_, dir_.path(), Sources());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(Read(kChinaDomainFile), "new.cn\n");
  EXPECT_EQ(Read(kChinaCIDR4File), "36.0.0.0/8\n");
  EXPECT_THAT(DirEntries(), ElementsAre("china_cidr4.txt", "china_domain.txt"));
  // The mask keeps only the nine read, write and execute bits, which must equal 0644 exactly.
  EXPECT_EQ(std::filesystem::status(Path(kChinaDomainFile)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

// In each row one list is bad and the other is good, so the unchanged files show that a good half
// is not written alone. In "cidr 500", for example, the domain list is fine and must still not
// reach the disk.
TEST_F(FetchListsTest, ARefusedDownloadLeavesBothFiles) {
  struct Case {
    std::string name;
    int domain_status;
    std::string domain_body;
    int cidr_status;
    std::string cidr_body, want;
  } cases[] = {
      {"domain 404", 404, "", 200, "36.0.0.0/8\n", "fetching china_domain.txt: HTTP 404"},
      {"cidr 500", 200, "new.cn\n", 500, "", "fetching china_cidr4.txt: HTTP 500"},
      {"empty domains", 200, "", 200, "36.0.0.0/8\n", "china_domain.txt is empty"},
      {"garbage cidrs", 200, "new.cn\n", 200, "<!doctype html>", "china_cidr4.txt line 1 is not an IPv4 prefix"},
      {"catch-all", 200, "new.cn\n", 200, "36.0.0.0/8\n0.0.0.0/1\n", "china_cidr4.txt line 2: 0.0.0.0/1 is shorter"},
      {"too large", 200, std::string((1 << 20) + 10, 'a'), 200, "36.0.0.0/8\n",
       "fetching china_domain.txt: the list is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // Both replies are set anew for each row, so nothing carries over from the row before.
    peer_.Set("/domains", c.domain_status, c.domain_body);
    peer_.Set("/cidrs", c.cidr_status, c.cidr_body);
    auto fetched = fetchLists(base::Context::Background(), client_, dir_.path(), Sources());
    ASSERT_FALSE(fetched.has_value()) << c.name;
    EXPECT_THAT(fetched.error().message(), StartsWith(c.want)) << c.name;
    // The old pair is written once, by the fixture. Rows rely on earlier ones having left it
    // alone, so a single wrong write also fails the rows after it.
    EXPECT_EQ(Read(kChinaDomainFile), "old.cn\n") << c.name;
    EXPECT_EQ(Read(kChinaCIDR4File), "1.0.1.0/24\n") << c.name;
    EXPECT_THAT(DirEntries(), ElementsAre("china_cidr4.txt", "china_domain.txt")) << c.name;
  }
}

TEST_F(FetchListsTest, AFailedSecondWriteRestoresTheFirstFile) {
  peer_.Set("/domains", 200, "new.cn\n");
  peer_.Set("/cidrs", 200, "36.0.0.0/8\n");
  // A folder in the place of the address list makes its rename fail.
  std::filesystem::remove(Path(kChinaCIDR4File));
  // The inner folder keeps the outer one from being empty, so a plain remove could not clear the
  // way either. Both replies pass the checks, so the failure arises while handling the files on
  // disk.
  std::filesystem::create_directories(Path(kChinaCIDR4File) + "/occupied");
  auto fetched = fetchLists(base::Context::Background(), client_, dir_.path(), Sources());
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(Read(kChinaDomainFile), "old.cn\n");
}

// The router that runs and the files on disk stay one pair: a rebuild that fails puts the
// old files back, a missing one included.
TEST_F(FetchListsTest, AFailedRebuildPutsTheOldFilesBack) {
  // With no old address list there are no bytes to put back, so restoring has to delete the newly
  // written file.
  std::filesystem::remove(Path(kChinaCIDR4File));
  peer_.Set("/domains", 200, "new.cn\n");
  peer_.Set("/cidrs", 200, "36.0.0.0/8\n");
  // Filled from inside the rebuild callback, this shows that both new files are already in place
  // when the router is rebuilt.
  std::vector<std::string> seen_by_rebuild;
  bool installed = false;
  const base::Status refreshed = refreshLists(
      base::Context::Background(), client_, dir_.path(), Sources(),
      [&]() -> base::Result<route::Router> {
        seen_by_rebuild = {Read(kChinaDomainFile), Read(kChinaCIDR4File)};
        return base::Fail(base::Error("reading the configuration: broken"));
      },
      [&](std::shared_ptr<const route::Router>) { installed = true; });
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "reading the configuration: broken");
  EXPECT_THAT(seen_by_rebuild, ElementsAre("new.cn\n", "36.0.0.0/8\n"));
  EXPECT_FALSE(installed);
  EXPECT_EQ(Read(kChinaDomainFile), "old.cn\n");
  // The address list is gone again, as before the refresh, and no temporary file remains.
  EXPECT_THAT(DirEntries(), ElementsAre("china_domain.txt"));

  // The same replies with a rebuild that works: the earlier failure must not prevent a later
  // refresh, and install must receive a router that is not null.
  const base::Status again = refreshLists(
      base::Context::Background(), client_, dir_.path(), Sources(),
      [] { return base::Result<route::Router>(route::Router{}); },
      [&](std::shared_ptr<const route::Router> router) { installed = router != nullptr; });
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(installed);
  EXPECT_EQ(Read(kChinaDomainFile), "new.cn\n");
  EXPECT_EQ(Read(kChinaCIDR4File), "36.0.0.0/8\n");
}

TEST_F(FetchListsTest, RebuiltRouterFollowsTheFiles) {
  auto config = config::Parse("server: trojan://secret@a.example.com:443#A\n");
  ASSERT_TRUE(config.has_value());
  Write(kChinaDomainFile, "fresh.cn\n");
  auto router = rebuildRouterFromFiles(*config, Path(kChinaDomainFile), Path(kChinaCIDR4File), false);
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(router->Decide({.Domain = "www.fresh.cn"}), route::Decision::Direct);
  EXPECT_EQ(router->DecideIP(*base::ParseAddr("1.0.1.9")), route::Decision::Direct);
  // The files are the same and only the flag differs, so the change from Direct to Proxy shows
  // that global mode outranks the lists.
  auto global = rebuildRouterFromFiles(*config, Path(kChinaDomainFile), Path(kChinaCIDR4File), true);
  ASSERT_TRUE(global.has_value());
  EXPECT_TRUE(global->GlobalProxy);
  EXPECT_EQ(global->Decide({.Domain = "www.fresh.cn"}), route::Decision::Proxy);
}

TEST(ListRefreshAction, RefusesSourcesThatAreNotHTTPS) {
  bool rebuilt = false;
  // Only the domain source is plain HTTP, so the error has to name that one. The install callback
  // is left empty, and calling it would throw, so the refusal must come before any install.
  auto action = newListRefreshAction({
      .socks_addr = [] { return std::string("127.0.0.1:1"); },
      .sources = {.domain = "http://lists.example/domains.txt", .cidr4 = "https://lists.example/c"},
      .rebuild = [&]() -> base::Result<route::Router> {
        rebuilt = true;
        return route::Router{};
      },
  });
  auto done = action(base::Context::Background());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "the list source \"http://lists.example/domains.txt\" is not an HTTPS address");
  EXPECT_FALSE(rebuilt);
}

TEST(RunRefresh, LogsTheOutcome) {
  // The returned statuses are discarded because only the log matters here. ElementsAre also fails
  // on any additional message.
  base::LogCapture log;
  (void)runRefresh(base::Context::Background(), [](const base::Context&) { return base::Ok(); });
  (void)runRefresh(base::Context::Background(), [](const base::Context&) -> base::Status {
    return base::Fail(base::Error("fetching china_domain.txt: HTTP 404"));
  });
  EXPECT_THAT(log.Messages(),
              ElementsAre("the china list was refreshed and hot-reloaded",
                          "the list refresh failed (the old list is kept): fetching "
                          "china_domain.txt: HTTP 404"));
}

// The loop on a manual clock: the first refresh within 2 s of health, then one per tick
// while healthy, none while not.
TEST(RefreshLoop, RefreshesWhenHealthyAndOnHealthyTicks) {
  base::LogCapture quiet;
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  // Atomic, like the counter below, because the test thread and the worker both use it. Both are
  // declared before the worker and so are destroyed after it.
  std::atomic<bool> healthy{false};
  std::atomic<int> refreshes{0};
  base::Thread worker([&, ctx = ctx] {
    refreshLoop(ctx, std::chrono::hours(6), [&] { return healthy.load(); },
                [&](const base::Context&) {
                  ++refreshes;
                  return base::Ok();
                });
  });
  // Advancing the clock only releases the worker, which then refreshes on its own thread, so this
  // polls in real time for about 2 s at most. It returns the count it saw, so a failure shows the
  // actual number.
  auto settle = [&](int want) {
    for (int i = 0; i < 2000 && refreshes.load() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return refreshes.load();
  };
  for (int poll = 0; poll < 30; ++poll) {  // a minute unhealthy
    // Without a pending wait, the advance could come before the worker starts waiting, and that
    // wait would then miss it. Thirty polls of 2 s make the minute.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(refreshes.load(), 0);
  // The worker may notice this at the check after the last advance or only after the next 2 s.
  // Either way one refresh follows, since 2 s is far short of the 6 h tick.
  healthy = true;
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(settle(1), 1);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(std::chrono::hours(6));
  EXPECT_EQ(settle(2), 2);
  healthy = false;
  // Health is cleared before the clock moves, so the coming tick already finds it false.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(std::chrono::hours(6));
  ASSERT_TRUE(clock.WaitForPending(1));  // the skipped tick is done, the next wait begun
  // Read directly, because settle(2) would return at once and could not show that the tick had
  // been skipped.
  EXPECT_EQ(refreshes.load(), 2);
  // Nothing advances the clock any more, so only the end of the context lets the worker leave its
  // wait.
  cancel();
}

}  // namespace
}  // namespace trelm::supervisor
