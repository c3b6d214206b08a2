/*
 * Checks both sources of the migration request with fixed steps in place of the system: a Core
 * that answers, complete or not, and a silent Core whose configured links are used. Each step
 * returns a canned value, so the outcome depends only on the runtime state and configuration
 * handed to steps.
 */
#include "cli/guardian/migration_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

using testing::ElementsAre;

// Without a config argument the loading fails, so a test that passes only a runtime state would
// notice if the code turned to the configuration.
migrationRequestSteps steps(base::Result<coreapi::RuntimeState> runtime,
                            base::Result<config::Config> config = base::Fail(base::Error("none"))) {
  return {
      .gateway = [](const base::Context&) -> base::Result<std::string> { return std::string("192.168.1.1"); },
      .runtime = [runtime](const base::Context&) { return runtime; },
      .loadConfig = [config](const std::string&) { return config; },
      .resolve = [](const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
        // Only one name resolves. An address literal sent here by mistake would fail, which proves
        // that literals bypass the resolver.
        if (host != "vpn.example") return base::Fail(base::Error("no such host"));
        return std::vector<base::IPAddr>{*base::ParseAddr("203.0.113.7"), *base::ParseAddr("2001:db8::7")};
      },
  };
}

// The least a Core must report to be accepted. The tests copy it and spoil one field at a time.
coreapi::RuntimeState healthyCore() {
  return {.PID = 812, .TunName = "utun4", .ServerBypass = {"198.51.100.3/32"},
          .TunnelHealthy = true, .DNSListening = true, .RoutesInstalled = true};
}

TEST(MigrationRequest, FromTheRunningCore) {
  auto request = legacyMigrationRequest(base::Context::Background(), "/c", steps(healthyCore()));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->Gateway, "192.168.1.1");
  EXPECT_THAT(request->ServerBypass, ElementsAre("198.51.100.3/32"));
  coreapi::RuntimeState partial = healthyCore();
  partial.RoutesInstalled = false;
  EXPECT_EQ(legacyMigrationRequest(base::Context::Background(), "/c", steps(partial)).error().message(),
            "running Core returned incomplete migration metadata");
  coreapi::RuntimeState udp = healthyCore();
  // UDPReady is left unset, so requiring UDP is enough to cause the refusal.
  udp.UDPRequired = true;
  EXPECT_EQ(legacyMigrationRequest(base::Context::Background(), "/c", steps(udp)).error().message(),
            "running Core UDP handoff is not ready");
}

TEST(MigrationRequest, FromTheConfiguredLinksWhenTheCoreIsSilent) {
  const base::Result<coreapi::RuntimeState> silent = base::Fail(base::Error("dial: refused"));
  config::Config config;
  // The first link holds an IPv4 address written inside IPv6, the second a name with one address
  // of each family.
  config.transports = {"ss://YWVzLTI1Ni1nY206c2VjcmV0@[::ffff:198.51.100.9]:8388",
                       "ss://YWVzLTI1Ni1nY206c2VjcmV0@vpn.example:8388"};
  auto request = legacyMigrationRequest(base::Context::Background(), "/c", steps(silent, config));
  ASSERT_TRUE(request) << request.error().message();
  // Two links give three routes: the unmapped literal and the IPv4 address as /32, the IPv6
  // address as /128. The order is left open.
  EXPECT_THAT(request->ServerBypass,
              testing::UnorderedElementsAre("198.51.100.9/32", "203.0.113.7/32", "2001:db8::7/128"));
  // The new list replaces the earlier one, so the unknown host is transport 1 in the message.
  config.transports = {"ss://YWVzLTI1Ni1nY206c2VjcmV0@unknown.example:8388"};
  EXPECT_EQ(legacyMigrationRequest(base::Context::Background(), "/c", steps(silent, config))
                .error()
                .message(),
            "configured migration transport 1 server cannot be resolved");
  // With neither a Core nor a readable configuration, the loader's own "none" gives way to a fixed
  // message.
  EXPECT_EQ(legacyMigrationRequest(base::Context::Background(), "/c", steps(silent)).error().message(),
            "cannot read existing client configuration for migration");
}

}  // namespace
}  // namespace trelm::cli
