/*
 * Checks which lines of a printed routing table count as stale, and what the start-up clean-up
 * then deletes, logs and keeps in its ledger. The tests share one table and one server list;
 * system calls are played by lambdas, while the ledger is a real file in a temporary directory.
 * The second test runs the clean-up twice on the same ledger, so its second half depends on what
 * the first left there.
 */
#include "supervisor/bypass/stale_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"

namespace trelm::supervisor::detail {
namespace {

using testing::ElementsAre;

constexpr std::string_view kTable =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "1.2.3.4/32         10.0.0.1           UGSc                  en0       \n"
    "5.6.7.8/32         192.168.1.1        UGSc                  en0       \n"
    "9.9.9.9/32         192.168.1.1        UGSc                  lo0       \n"
    "4.4.4.4/32         10.0.0.1           UGc                   en0       \n"
    "8.8.8.8/32         10.0.0.1           UGSc                  en0       \n"
    "3.3.3.3/32         link#4             UCS                   en0       \n";

const std::vector<base::IPAddr> kServers = {*base::ParseAddr("1.2.3.4"),
                                            *base::ParseAddr("5.6.7.8"),
                                            *base::ParseAddr("::ffff:9.9.9.9"),
                                            *base::ParseAddr("4.4.4.4"),
                                            *base::ParseAddr("3.3.3.3")};

TEST(StaleRoutesTest, FindsStaticServerRoutesThroughAnotherGatewayOrLoopback) {
  EXPECT_THAT(staleServerBypassRoutes(kTable, kServers, "192.168.1.1"),
              ElementsAre(staleBypassRoute{"1.2.3.4/32", "10.0.0.1", "en0"},
                          staleBypassRoute{"9.9.9.9/32", "192.168.1.1", "lo0"}));
  // With no known gateway only loopback routes are stale.
  EXPECT_THAT(staleServerBypassRoutes(kTable, kServers, ""),
              ElementsAre(staleBypassRoute{"9.9.9.9/32", "192.168.1.1", "lo0"}));
}

TEST(StaleRoutesTest, ClearsRecordedAndStaleRoutesAtStart) {
  base::TempDir dir;
  const bypassLedger ledger(dir.path() + "/bypass-routes.json");
  ledger.save({"1.2.3.4/32", "203.0.113.0/24"});
  std::vector<std::string> calls;
  base::LogCapture log;
  config::Config cfg;
  cfg.transports = {"trojan://secret@s.test:443#s"};
  clearStaleServerBypassRoutes(
      cfg, {.resolve = [](const std::string&) { return kServers; },
            .ledgerPath = ledger.path(),
            .route = [&](const std::vector<std::string>& args) {
              calls.push_back(base::JoinStrings(args, " "));
              // A failed delete has to be logged with its cause, not as a removal.
              if (args.back() == "9.9.9.9/32") return base::Status(base::Fail(base::Error("busy")));
              return base::Ok();
            },
            .netstat = [] { return base::Result<std::string>(std::string(kTable)); },
            .defaultGateway = [] { return base::Result<std::string>("192.168.1.1"); }});
  EXPECT_THAT(calls, ElementsAre("-n delete -net 203.0.113.0/24", "-n delete -net 1.2.3.4/32",
                                 "-n delete -net 9.9.9.9/32"));
  EXPECT_THAT(ledger.load(), ElementsAre("1.2.3.4/32"));
  EXPECT_THAT(log.Messages(),
              ElementsAre("removed 1 bypass route(s) trelm installed earlier that are no longer "
                          "wanted: 203.0.113.0/24",
                          "removed a stale route to the server left by an earlier run: "
                          "1.2.3.4/32 via 10.0.0.1 (en0); today's gateway is \"192.168.1.1\"",
                          "a stale route to the server could not be removed: 9.9.9.9/32 via "
                          "192.168.1.1 (lo0): busy"));

  // Servers that do not resolve: nothing is touched.
  calls.clear();
  clearStaleServerBypassRoutes(
      cfg, {.resolve = [](const std::string&) { return std::vector<base::IPAddr>{}; },
            .ledgerPath = ledger.path(),
            .route = [&](const std::vector<std::string>& args) {
              calls.push_back(base::JoinStrings(args, " "));
              return base::Ok();
            },
            .netstat = [] { return base::Result<std::string>(std::string(kTable)); },
            .defaultGateway = [] { return base::Result<std::string>("192.168.1.1"); }});
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace trelm::supervisor::detail
