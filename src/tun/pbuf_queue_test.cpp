#include "tun/pbuf_queue.h"

#include <initializer_list>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tun/stack_memory.h"

namespace trelm::tun {
namespace {

// One delivery made of pieces of the given sizes, holding the bytes next, next + 1, ...
pbuf* Chain(std::initializer_list<u16_t> pieces, std::uint8_t& next) {
  pbuf* chain = nullptr;
  for (const u16_t size : pieces) {
    pbuf* piece = pbuf_alloc(PBUF_RAW, size, PBUF_RAM);
    auto* bytes = static_cast<std::uint8_t*>(piece->payload);
    for (u16_t i = 0; i < size; ++i) bytes[i] = next++;
    if (chain == nullptr) {
      chain = piece;
    } else {
      pbuf_cat(chain, piece);
    }
  }
  return chain;
}

std::vector<std::uint8_t> Front(const PbufQueue& queue, std::size_t max) {
  std::vector<std::uint8_t> out(max);
  out.resize(queue.CopyFront(out.data(), out.size()));
  return out;
}

std::vector<std::uint8_t> Sequence(std::uint8_t from, std::uint8_t to) {
  std::vector<std::uint8_t> run(to - from);
  std::iota(run.begin(), run.end(), from);
  return run;
}

// Deliveries of 3, 2 + 3 (two pieces) and 4 bytes: reads and consumption cross the
// boundaries of deliveries and of the pieces inside one, and nothing of the stack's memory
// is kept once everything is consumed.
TEST(PbufQueueTest, ReadsAndConsumesAcrossDeliveriesAndPiecesAndGivesTheMemoryBack) {
  const std::size_t before = StackMemoryInUse();
  PbufQueue queue;
  std::uint8_t next = 0;
  queue.Push(Chain({3}, next));
  queue.Push(Chain({2, 3}, next));
  queue.Push(Chain({4}, next));
  ASSERT_EQ(queue.Bytes(), 12u);
  EXPECT_EQ(Front(queue, 7), Sequence(0, 7));
  EXPECT_EQ(Front(queue, 100), Sequence(0, 12)) << "a read past the end takes what there is";

  queue.Consume(4);  // the first delivery and one byte into the second's first piece
  EXPECT_EQ(queue.Bytes(), 8u);
  EXPECT_EQ(Front(queue, 3), Sequence(4, 7));
  queue.Consume(2);  // the rest of that piece and one byte of the next
  EXPECT_EQ(Front(queue, 100), Sequence(6, 12));
  queue.Consume(100);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_EQ(StackMemoryInUse(), before);
}

TEST(PbufQueueTest, ClearFreesEveryDeliveryLeft) {
  const std::size_t before = StackMemoryInUse();
  PbufQueue queue;
  std::uint8_t next = 0;
  queue.Push(Chain({5, 5}, next));
  queue.Push(Chain({7}, next));
  queue.Consume(3);
  ASSERT_GT(StackMemoryInUse(), before);
  queue.Clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_EQ(StackMemoryInUse(), before);
}

}  // namespace
}  // namespace trelm::tun
