/*
 * Checks the carried resources against a small fixture build: bytes and versions arrive raw, a
 * gzip blob inflates and a damaged one is refused. The tests use the detail layer, where a bad
 * blob is a returned error; Singbox() would abort the process.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/compress.h"
#include "base/file.h"
#include "embedded/carried.h"
#include "trelm_test_paths.h"

namespace trelm::embedded::detail {
// Built from the small files in the build's fixture folder (see CMakeLists.txt).
const Carried& FixtureResources();
}  // namespace trelm::embedded::detail

namespace trelm::embedded {
namespace {

std::string FixtureFile(const std::string& name) {
  auto bytes = base::ReadFile(std::string(TRELM_BINARY_DIR) + "/src/embedded/fixture/" + name);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.value_or("");
}

TEST(Embedded, CarriesTheGivenFilesByteForByte) {
  const auto& carried = detail::FixtureResources();
  EXPECT_EQ(carried.singbox, FixtureFile("sing-box.gz"));
  EXPECT_TRUE(carried.singbox_gzip);
  // The fixture's brook is the same gzip file and must stay compressed, since only sing-box has a
  // gzip flag.
  EXPECT_EQ(carried.brook, FixtureFile("sing-box.gz"));
  EXPECT_EQ(carried.china_domain_list, "example.cn\nexample.com.cn\n");
  EXPECT_TRUE(carried.china_cidr4_list.empty());
  // White space is still there at this layer; SingboxVersion() and BrookVersion() trim it.
  EXPECT_EQ(carried.singbox_version, " 9.9.9\n");
  EXPECT_EQ(carried.brook_version, "\tvTEST ");
}

TEST(Embedded, InflatesAGzipCarriedSingbox) {
  auto inflated = detail::InflateSingbox(detail::FixtureResources().singbox);
  ASSERT_TRUE(inflated.has_value()) << inflated.error().message();
  EXPECT_EQ(*inflated, "fixture sing-box executable\n");
}

TEST(Embedded, RefusesASingboxBlobThatIsNotGzip) {
  auto truncated = base::GzipCompress("executable").value();
  // A gzip stream ends in an eight-byte trailer, so cutting six bytes damages only the checksum
  // and length, not the compressed data.
  truncated.resize(truncated.size() - 6);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  for (std::string blob : {std::string("\x7f" "ELF not compressed"), truncated}) {
    SCOPED_TRACE(blob);
    auto inflated = detail::InflateSingbox(blob);
    ASSERT_FALSE(inflated.has_value());
    EXPECT_TRUE(inflated.error().message().starts_with("embedded sing-box is not valid gzip: "))
        << inflated.error().message();
  }
}

}  // namespace
}  // namespace trelm::embedded
