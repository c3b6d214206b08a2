// Compression bombs: a gigabyte of zeros behind a few kilobytes of gzip, once as the content
// of an entry that claims it and once as the archive itself. Each is refused with one line,
// and the reader's memory does not grow with what the stream would inflate to.
#include <sys/resource.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "base/compress.h"
#include "install/macos_package.h"
#include "install/package_fixture_test.h"

namespace trelm::install {
namespace {

constexpr std::size_t kGiB = 1ull << 30;

// A ustar header for a regular file.
std::string ustarHeader(const std::string& name, std::uint64_t size) {
  std::array<char, 512> h{};
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::memset(h.data() + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return std::string(h.data(), h.size());
}

// gzip of `prefix` followed by `zeros` zero bytes, deflated a piece at a time.
std::string gzipWithZeros(const std::string& prefix, std::size_t zeros) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::array<char, 1 << 16> buffer{};
  const std::string chunk(1 << 20, '\0');
  auto feed = [&](const char* data, std::size_t size, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = buffer.size();
      deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(prefix.data(), prefix.size(), Z_NO_FLUSH);
  for (std::size_t left = zeros; left > 0; left -= std::min(left, chunk.size())) {
    feed(chunk.data(), std::min(left, chunk.size()), Z_NO_FLUSH);
  }
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

long maxResidentKB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(MacOSPackageBomb, RefusesAGigabyteOfZerosWithMemoryBounded) {
  base::TempDir dir;
  testBundle bundle;
  bundle.Write(dir.Join("Trelm.app"));
  auto bundle_tar = base::GzipDecompress(packageSpec().Bundle(bundle).Write(dir), 1 << 20);
  ASSERT_TRUE(bundle_tar);
  // The bundle's entries without the two end blocks, then an entry that claims a gigabyte.
  std::size_t end = 0;
  while (end + 1024 <= bundle_tar->size() && bundle_tar->compare(end, 1024, std::string(1024, '\0')) != 0) end += 512;
  const std::string entries = bundle_tar->substr(0, end);
  struct row {
    std::string what;
    std::string package;
    std::string message;
  };
  const std::vector<row> rows = {
      {"an entry of a gigabyte", gzipWithZeros(entries + ustarHeader("trelm-macos-amd64/big", kGiB), kGiB),
       "macOS package is too large"},
      {"a gigabyte of zeros for an archive", gzipWithZeros("", kGiB),
       "macOS package missing required file \"Contents/MacOS/TrelmMenu\""},
  };
  for (const auto& [what, package, message] : rows) {
    EXPECT_LT(package.size(), 4u << 20) << what;
    const long before = maxResidentKB();
    auto got = ExtractMacOSPackage(package, "amd64");
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().message(), message) << what;
    EXPECT_LT(maxResidentKB() - before, 16 * 1024) << what;
  }
}

}  // namespace
}  // namespace trelm::install
