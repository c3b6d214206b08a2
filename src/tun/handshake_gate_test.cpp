#include "tun/handshake_gate.h"

#include <gtest/gtest.h>

namespace trelm::tun {
namespace {

TEST(HandshakeGateTest, CountsSynsAndFinishedHandshakesAndTakesTheStacksCount) {
  HandshakeGate gate(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.Admit()) << i;
  EXPECT_FALSE(gate.Admit()) << "three handshakes under way";
  gate.Completed();
  EXPECT_TRUE(gate.Admit());
  EXPECT_FALSE(gate.Admit());
  // Failed handshakes leave the stack's list; the next tick's count lets new ones in.
  gate.Recount(1);
  EXPECT_TRUE(gate.Admit());
  EXPECT_TRUE(gate.Admit());
  EXPECT_FALSE(gate.Admit());
  gate.Recount(0);
  for (int i = 0; i < 5; ++i) gate.Completed();
  EXPECT_TRUE(gate.Admit()) << "finishing more than were counted never goes below zero";
}

}  // namespace
}  // namespace trelm::tun
