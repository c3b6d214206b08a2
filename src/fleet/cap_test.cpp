/*
 * Builds reports just inside and just past the caps, then checks both what CapDiagnostic leaves
 * and what it counts. Sizes are measured through EncodeDiagnostic, so the byte tests turn on the
 * real JSON and not on an estimate.
 */
#include "fleet/cap.h"

#include <gtest/gtest.h>

namespace trelm::fleet {
namespace {

RecordRow Row(int i, std::size_t dests = 1) {
  RecordRow row{.app = "app" + std::to_string(i), .path = "tunnel", .bytes_up = 1, .bytes_down = 2};
  for (std::size_t d = 0; d < dests; ++d) row.dests.push_back("d" + std::to_string(d) + ".example");
  return row;
}

std::size_t Size(const Diagnostic& d) { return EncodeDiagnostic(d).value().size(); }

// A report of two rows whose JSON is exactly `size` bytes, padded through its site.
Diagnostic OfSize(std::size_t size) {
  Diagnostic d{.id = "0123456789abcdef0123456789abcdef", .site = "x", .record = {Row(1), Row(2)}};
  // The site starts as one character because an empty one would be left out of the JSON; its key
  // is thus already in Size(d), and each added x is exactly one byte more.
  d.site.append(size - Size(d), 'x');
  return d;
}

TEST(CapDiagnostic, CountsWhatItCutsBeforeAnySizeCheck) {
  Diagnostic d{.truncated = 4};
  for (int i = 0; i < 250; ++i) d.record.push_back(Row(i, i == 3 ? 53 : 1));
  d.record[3].dests_more = 2;
  for (int i = 0; i < 600; ++i) d.note += "网";
  CapDiagnostic(d);
  EXPECT_EQ(d.record.size(), 200u);
  EXPECT_EQ(d.record.back().app, "app199");
  // 250 rows less the 200 kept is 50, added to the 4 counted before; the row with 53 destinations
  // likewise adds 3 to its 2.
  EXPECT_EQ(d.truncated, 54);
  EXPECT_EQ(d.record[3].dests.size(), 50u);
  EXPECT_EQ(d.record[3].dests.back(), "d49.example");
  EXPECT_EQ(d.record[3].dests_more, 5);
  // Each character is three bytes in UTF-8, so a cut at 500 bytes would fail here.
  EXPECT_EQ(d.note.size(), 500u * 3);
}

TEST(CapDiagnostic, DropsRowsFromTheEndUntilTheReportFits) {
  Diagnostic exact = OfSize(MaxReportBlob);
  ASSERT_EQ(Size(exact), MaxReportBlob);
  CapDiagnostic(exact);
  EXPECT_EQ(exact.record.size(), 2u);
  EXPECT_EQ(exact.truncated, 0);

  Diagnostic over = OfSize(MaxReportBlob + 1);
  CapDiagnostic(over);
  ASSERT_EQ(over.record.size(), 1u);
  EXPECT_EQ(over.record[0].app, "app1");
  EXPECT_EQ(over.truncated, 1);
  EXPECT_LE(Size(over), MaxReportBlob);
}

TEST(CapDiagnostic, LeavesARowlessReportAsItIs) {
  Diagnostic d{.site = std::string(MaxReportBlob, 's'), .doctor = R"({"ok":true})"};
  CapDiagnostic(d);
  EXPECT_EQ(d.site.size(), MaxReportBlob);
  EXPECT_EQ(d.doctor, R"({"ok":true})");
  EXPECT_GT(Size(d), MaxReportBlob);
}

}  // namespace
}  // namespace trelm::fleet
