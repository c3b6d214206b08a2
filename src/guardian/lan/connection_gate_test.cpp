/*
 * Checks the gate against a fixed /24 network: which addresses get a pass, and how a host's count
 * rises and falls. Passes are kept in variables where a slot must stay taken, and dropped to free
 * it.
 */
#include "guardian/lan/connection_gate.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::guardian::lan {
namespace {

const base::IPPrefix kLan = *base::ParsePrefix("192.168.8.0/24");

ConnectionGate LanGate(std::size_t per_host = 3) {
  return ConnectionGate([](const base::IPAddr& host) { return kLan.Contains(host); }, per_host);
}

TEST(ConnectionGateTest, AdmitsOnlyReadableAddressesInsideTheLan) {
  ConnectionGate gate = LanGate();
  const struct {
    const char* remote;
    bool admitted;
  } cases[] = {
      {"192.168.8.20:5000", true},
      {"[::ffff:192.168.8.20]:5000", true},
      {"192.168.9.20:5000", false},
      {"10.0.0.1:443", false},
      {"[fe80::1]:5000", false},
      {"192.168.8.20", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The pass is a temporary that ends with this statement, so the two admitted forms of one host
    // do not add up towards the cap.
    EXPECT_EQ(gate.Admit(c.remote) != nullptr, c.admitted) << c.remote;
  }
}

TEST(ConnectionGateTest, CapsWhatOneHostHoldsAndFreesASlotWithEachPass) {
  ConnectionGate gate = LanGate(3);
  const base::IPAddr host = *base::ParseAddr("192.168.8.20");
  std::vector<std::shared_ptr<void>> held;
  for (int port = 1; port <= 3; ++port) held.push_back(gate.Admit("192.168.8.20:" + std::to_string(port)));
  EXPECT_EQ(gate.Held(host), 3u);
  // IPv4-mapped is the same host.
  EXPECT_EQ(gate.Admit("[::ffff:192.168.8.20]:4"), nullptr);
  EXPECT_NE(gate.Admit("192.168.8.21:1"), nullptr) << "another host has its own share";
  // Dropping one of three passes brings the count to 2, which makes room for the connection from
  // port 5.
  held.pop_back();
  EXPECT_EQ(gate.Held(host), 2u);
  auto again = gate.Admit("192.168.8.20:5");
  EXPECT_NE(again, nullptr);
  held.clear();
  again.reset();
  // The two passes left in the vector and the later one are all released by now.
  EXPECT_EQ(gate.Held(host), 0u);
}

}  // namespace
}  // namespace trelm::guardian::lan
