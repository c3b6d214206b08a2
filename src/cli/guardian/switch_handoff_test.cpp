/*
 * Checks the switch record from both ends: the exact text written and its round trip through a
 * real file, then a table of record texts that must decode or fail with a given error, and last a
 * file over the size limit. The table calls the decoder directly, so its path is never opened and
 * serves only to appear in the messages.
 */
#include "cli/guardian/switch_handoff.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Mixes an IPv4 and an IPv6 server, since a record with IPv6 servers alone is refused, as the
// NoIPv4Server case shows.
const guardianapi::MigrationRequest kRequest{.Gateway = "192.168.1.1",
                                             .ServerBypass = {"203.0.113.7/32",
                                                              "2001:db8::7/128"}};
// 1797500000 seconds is 2026-12-17T09:33:20Z; the added 250 ms must print as ".25", with no
// trailing zeros.
const base::Clock::TimePoint kAt =
    base::Clock::TimePoint(std::chrono::seconds(1797500000)) + std::chrono::milliseconds(250);

TEST(SwitchHandoff, WritesTheRequestAndItsStartAndReadsItBack) {
  // Pins the layout byte for byte: two-space indent, request before at, and a final newline.
  EXPECT_EQ(encodeSwitchHandoff(kRequest, kAt),
            "{\n  \"request\": {\n    \"gateway\": \"192.168.1.1\",\n    \"server_bypass\": [\n"
            "      \"203.0.113.7/32\",\n      \"2001:db8::7/128\"\n    ]\n  },\n"
            "  \"at\": \"2026-12-17T09:33:20.25Z\"\n}\n");

  base::TempDir dir;
  // The "state" folder does not exist yet, so the save has to create it and its mode can be
  // checked below.
  const std::string path = dir.path() + "/state/switch-handoff.json";
  ASSERT_TRUE(saveSwitchHandoffAt(path, kRequest, kAt));
  struct stat file{}, folder{};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat((dir.path() + "/state").c_str(), &folder), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // would fail the comparison too.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  auto loaded = loadSwitchHandoffAt(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->found);
  EXPECT_EQ(loaded->request, kRequest);

  ASSERT_TRUE(clearSwitchHandoffAt(path));
  auto gone = loadSwitchHandoffAt(path);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->found);
  // The file is already gone here, which exercises the ENOENT branch of the clear.
  EXPECT_TRUE(clearSwitchHandoffAt(path)) << "a missing record is no error";
}

struct readCase {
  std::string name;
  std::string text;
  std::string errorStart;  // empty: read
  guardianapi::MigrationRequest want;
};

// An empty errorStart marks a case that must decode to want; otherwise want is unused.
class SwitchHandoffReadTest : public testing::TestWithParam<readCase> {};

TEST_P(SwitchHandoffReadTest, AcceptsOnlyAValidMigration) {
  const readCase& c = GetParam();
  auto got = decodeSwitchHandoff("/r.json", c.text);
  if (c.errorStart.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    // Compares the start only, so a case can pin the prefix, which tells a parse failure from a
    // refused migration, without fixing the detail that follows.
    EXPECT_THAT(got.error().message(), StartsWith(c.errorStart));
  }
}

// The first case shows that unknown keys ("via", "by") are ignored and that two equal servers come
// back as one. The next three parse but fail validation; the last two fail while being read. Case
// names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Records, SwitchHandoffReadTest,
    testing::Values(
        readCase{"UnknownKeysAndDuplicates",
                 R"({"request":{"gateway":"10.0.0.1","server_bypass":["198.51.100.2/32",)"
                 R"("198.51.100.2/32"],"via":"en0"},"at":"2026-12-17T08:53:20Z","by":"x"})",
                 "",
                 {.Gateway = "10.0.0.1", .ServerBypass = {"198.51.100.2/32"}}},
        readCase{"GatewayNotIPv4",
                 R"({"request":{"gateway":"fe80::1","server_bypass":["198.51.100.2/32"]}})",
                 "unfinished Guardian switch record /r.json: invalid migration gateway", {}},
        readCase{"NoIPv4Server",
                 R"({"request":{"gateway":"10.0.0.1","server_bypass":["2001:db8::7/128"]}})",
                 "unfinished Guardian switch record /r.json: ", {}},
        readCase{"NoServers", R"({"request":{"gateway":"10.0.0.1"}})",
                 "unfinished Guardian switch record /r.json: migration server bypass required",
                 {}},
        readCase{"NotJSON", "{\"request\":", "read unfinished Guardian switch record /r.json: ",
                 {}},
        readCase{"WrongType", R"({"request":{"gateway":7}})",
                 "read unfinished Guardian switch record /r.json: ", {}}),
    [](const auto& info) { return info.param.name; });

TEST(SwitchHandoff, AnOversizedRecordIsAnErrorNotAnAbsentOne) {
  base::TempDir dir;
  const std::string path = dir.path() + "/switch-handoff.json";
  // One byte past the limit, 65537 spaces. The content is not JSON either, so the ErrTooLarge
  // check below proves that the size stopped it before decoding.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(kMaxSwitchHandoffBytes + 1, ' ')));
  auto got = loadSwitchHandoffAt(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrTooLarge));
}

}  // namespace
}  // namespace trelm::cli
