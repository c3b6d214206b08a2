/*
 * Tests the DNS manager and the resolver labels without touching system settings. The manager gets
 * lambdas in place of the installer's functions, each returning a canned outcome, so the test sees
 * just the mapping to states. The label test feeds addresses through a predicate that accepts a
 * single IP.
 */
#include "guardian/dns/dns_manager.h"

#include <gtest/gtest.h>

#include "guardian/dns/resolver_label.h"

namespace trelm::guardian {
namespace {

// Builds an installer outcome whose server depends on the enabled flag. Passing a failure text
// replaces only the result, so a failed outcome still carries a full status.
install::DNSOutcome Answer(bool enabled, std::optional<std::string> failure = std::nullopt) {
  install::DNSOutcome out{.status = {.Supported = true,
                                     .Enabled = enabled,
                                     .Service = "Wi-Fi",
                                     .Servers = {enabled ? "127.0.0.1" : "192.168.1.1"}}};
  if (failure) out.result = base::Fail(base::Error(*failure));
  return out;
}

TEST(PlatformDNSManagerTest, StatesFollowTheInstallersAnswerAndFailuresReadUnknown) {
  std::vector<std::string> services;
  InstallerDNSCalls calls{
      .ensure =
          [&](const base::Context&, std::string_view s) {
            services.emplace_back(s);
            return Answer(true);
          },
      .inspect = [](const base::Context&, std::string_view) { return Answer(false); },
      .restore =
          [](const base::Context&, std::string_view) {
            // Enabled is true together with an error, so the later "unknown" proves that failure
            // outranks the flag.
            return Answer(true, "networksetup -setdnsservers Wi-Fi Empty: exit status 1");
          }};
  auto manager = NewPlatformDNSManager("", calls);
  EXPECT_EQ(manager->Baseline().State, "unknown");
  const auto ctx = base::Context::Background();

  DNSResult managed = manager->EnsureManaged(ctx);
  EXPECT_TRUE(managed.result);
  EXPECT_EQ(managed.status, (DNSStatus{"managed", "Wi-Fi", {"127.0.0.1"}}));
  EXPECT_EQ(manager->Inspect(ctx).status.State, "unmanaged");
  DNSResult failed = manager->Restore(ctx);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.status.State, "unknown");
  // The service read before the failure must survive it.
  EXPECT_EQ(failed.status.Service, "Wi-Fi");
  // Only the ensure callback records its argument, so one entry shows a single call that received
  // the service name just as the factory was given it.
  EXPECT_EQ(services, std::vector<std::string>{""});

  EXPECT_EQ(NormalizedDNSState("not_needed"), "not_needed");
  // State names are case-sensitive.
  EXPECT_EQ(NormalizedDNSState("Managed"), "unknown");
}

TEST(ResolverLabelTest, NamesWhoseResolverItIs) {
  const ChinaPredicate china = [](const base::IPAddr& a) {
    return a.String() == "114.114.114.114";
  };
  struct Case {
    std::string address, label;
  };
  // The rows cover a port being dropped, spaces trimmed, IPv6 brackets removed, a public address
  // left bare and blank input. The host name keeps its port because it does not parse as an IP.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:53", "127.0.0.1 (trelm)"},
                                         {" 192.168.1.1 ", "192.168.1.1 (your router)"},
                                         {"[fe80::1]:53", "fe80::1 (your router)"},
                                         {"8.8.8.8:53", "8.8.8.8"},
                                         {"114.114.114.114", "114.114.114.114 🇨🇳"},
                                         {"dns.google:853", "dns.google:853"},
                                         {"  ", ""}}) {
    EXPECT_EQ(ResolverLabel(c.address, china), c.label) << c.address;
  }
  // With a null predicate the country check is skipped, so the address that was flagged above
  // comes back plain.
  EXPECT_EQ(ResolverLabel("114.114.114.114", nullptr), "114.114.114.114");
}

}  // namespace
}  // namespace trelm::guardian
