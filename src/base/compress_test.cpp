/*
 * Checks raw DEFLATE and gzip through round trips, output limits and damaged input. Limits are
 * tried at the exact size and one byte beyond it, because reaching the limit must pass and
 * crossing it must fail. Damaged input is made by cutting, flipping or appending bytes, and each
 * kind must give its own error.
 */
#include "base/compress.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace trelm::base {
namespace {

// The numbered lines come to 46890 bytes and are nearly alike, which gives the compressor long
// matches to find.
std::string Sample() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += fmt::format("{{\"line\":{},\"v\":\"<&>\"}}\n", i);
  return text + RandomBytes(3000);
}

TEST(DeflateRaw, RoundTripsAtEveryLevel) {
  const std::string data = Sample();
  for (int level = kHuffmanOnly; level <= kBestCompression; ++level) {
    SCOPED_TRACE(level);
    auto packed = DeflateRaw(data, level);
    ASSERT_TRUE(packed.has_value());
    auto unpacked = InflateRaw(*packed, data.size());
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message();
    EXPECT_EQ(*unpacked, data);
  }
  // Empty input still packs to a stream, and a limit of zero lets its empty output through.
  EXPECT_EQ(InflateRaw(DeflateRaw("").value(), 0).value(), "");
}

TEST(DeflateRaw, HasNoFraming) {
  // A zlib stream would start with 0x78; raw DEFLATE of a stored block starts
  // with the block header bits.
  auto packed = DeflateRaw("hello", kNoCompression);
  ASSERT_TRUE(packed.has_value());
  // 0x01 sets the final-block bit with type 00, stored. Two bytes of length and two of its
  // complement follow, so the text begins at offset 5; that nothing comes after it shows there is
  // no trailer.
  EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x01);
  EXPECT_EQ(packed->substr(5), "hello");
}

TEST(DeflateRaw, RefusesBadLevels) {
  EXPECT_EQ(DeflateRaw("x", 10).error().message(),
            "flate: invalid compression level 10: want value in range [-2, 9]");
  EXPECT_FALSE(DeflateRaw("x", -3).has_value());
}

TEST(InflateRaw, OutputLimitIsExact) {
  // Four chunks of 64 KiB, so the limit falls exactly on a chunk boundary of the inflater.
  const std::string data(262144, 'a');
  const std::string packed = DeflateRaw(data, kBestCompression).value();
  EXPECT_LT(packed.size(), 1024u);  // a small input that inflates a lot
  EXPECT_EQ(InflateRaw(packed, 262144)->size(), 262144u);
  auto over = InflateRaw(DeflateRaw(data + "a", kBestCompression).value(), 262144);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrOutputTooLarge));
}

TEST(InflateRaw, RefusesABomb) {
  const std::string packed = DeflateRaw(std::string(64 << 20, '\0'), kBestCompression).value();
  // The 1 MiB limit is 16 chunks, so inflating stops at the 17th instead of producing all 64 MiB.
  auto out = InflateRaw(packed, 1 << 20);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), ErrOutputTooLarge));
}

TEST(InflateRaw, CorruptAndTruncatedInput) {
  const std::string packed = DeflateRaw(Sample(), kBestCompression).value();
  auto truncated = InflateRaw(packed.substr(0, packed.size() / 2), 1 << 20);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message(), "unexpected EOF");
  EXPECT_EQ(InflateRaw("", 10).error().message(), "unexpected EOF");

  // In the first byte the two type bits are 11, a block type that DEFLATE reserves, so decoding
  // fails at once.
  auto corrupt = InflateRaw("\xff\xff\xff\xff", 1 << 20);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().message().starts_with("flate: corrupt input before offset "))
      << corrupt.error().message();
  EXPECT_FALSE(Is(corrupt.error(), ErrOutputTooLarge));
}

TEST(InflateRaw, IgnoresBytesAfterTheFinalBlock) {
  EXPECT_EQ(InflateRaw(DeflateRaw("data").value() + "trailing", 100).value(), "data");
}

TEST(Gzip, RoundTripAndConcatenatedMembers) {
  const std::string data = Sample();
  const std::string packed = GzipCompress(data, kBestSpeed).value();
  EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(GzipDecompress(packed, data.size()).value(), data);
  const std::string two = GzipCompress("one ").value() + GzipCompress("two").value();
  EXPECT_EQ(GzipDecompress(two, 100).value(), "one two");
  EXPECT_TRUE(Is(GzipDecompress(packed, data.size() - 1).error(), ErrOutputTooLarge));
}

TEST(Gzip, RefusesOtherInput) {
  auto plain = GzipDecompress("not gzip at all", 100);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(Is(plain.error(), ErrNotGzip));
  EXPECT_EQ(plain.error().message(), "gzip: invalid header");
  // Raw DEFLATE is not gzip either.
  EXPECT_TRUE(Is(GzipDecompress(DeflateRaw("x").value(), 100).error(), ErrNotGzip));
  // Garbage after a member.
  EXPECT_TRUE(Is(GzipDecompress(GzipCompress("x").value() + "junk", 100).error(), ErrNotGzip));

  std::string bad_crc = GzipCompress("payload").value();
  // The trailer is four CRC bytes and four length bytes, so this flips a bit in the first CRC byte
  // and leaves the data intact.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  EXPECT_EQ(GzipDecompress(bad_crc, 100).error().message(), "gzip: invalid checksum");
  const std::string packed = GzipCompress("payload").value();
  // Leaves the CRC whole but only one of the four length bytes.
  EXPECT_EQ(GzipDecompress(packed.substr(0, packed.size() - 3), 100).error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace trelm::base
