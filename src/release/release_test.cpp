/*
 * Checks that a release record is parsed, loaded, written and matched as described, mostly through
 * tables that pair an input with the exact error message. ValidBody gives a good record as JSON
 * text and ValidInfo as a struct; a case spoils one part of them, so the message shows which check
 * refused it. The file tests work in a base::TempDir, and those for Write also look at what is on
 * disk. Rewording a message in the release code means changing it here too.
 */
#include "release/release.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"

namespace trelm::release {
namespace {

const std::string kCliDigest = base::Sha256Hex("cli bytes");
const std::string kBridgeDigest = base::Sha256Hex("bridge bytes");

std::string Record(std::string_view body) { return "{" + std::string(body) + "}"; }

// Has no outer braces, so a case can append another field before Record closes the object, as the
// unknown key case does.
std::string ValidBody() {
  return R"("schema_version": 1, "version": "v0.5.21", "platform": "darwin/amd64", )"
         R"("assets": {"trelm-cli": ")" + kCliDigest + R"("})";
}

// Holds two assets where ValidBody has one, with trelm-cli listed first, so that the golden test
// can show the order they are written in.
Info ValidInfo() {
  return Info{.SchemaVersion = 1,
              .Version = "v0.5.21",
              .Platform = "darwin/amd64",
              .Assets = {{"trelm-cli", kCliDigest}, {"trelm-bridge", kBridgeDigest}}};
}

// Accepted input gives "parsed", which equals none of the expected messages, so a missing refusal
// fails the comparison.
std::string Failure(std::string_view bytes) {
  auto info = Parse(bytes);
  return info ? "parsed" : info.error().message();
}

TEST(ReleaseParse, RefusesEachFaultWithItsMessage) {
  // Ends in a comma, so another field has to follow it; the schema version is left for each case
  // to set or omit.
  const std::string v = R"("version": "v1", "platform": "darwin/amd64", )";
  const std::string cli = R"("assets": {"trelm-cli": ")" + kCliDigest + R"("})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // Decoding comes before the field checks: the record with version 5 lacks platform and assets as
  // well, yet the type error is reported. An absent schema_version keeps the 0 from Info and is
  // refused as that. The non-hex digest drops one digit and adds "g", so it has 64 characters and
  // fails on its content, unlike "abcd". In the invalid UTF-8 case 1 + 21 + 45 + 18 = 85 bytes
  // stand before the 0xff, which makes it byte 86.
  const Case cases[] = {
      {"unknown key", Record(ValidBody() + R"(, "channel": "beta")"),
       R"(release metadata invalid: json: unknown field "channel")"},
      {"schema 2", Record(R"("schema_version": 2, )" + v + cli),
       "release schema_version 2 unsupported"},
      {"schema absent", Record(v + cli), "release schema_version 0 unsupported"},
      {"fractional schema", Record(R"("schema_version": 1.5, )" + v + cli),
       "release metadata invalid: json: cannot unmarshal number 1.5 into Go struct field "
       "Info.schema_version of type int64"},
      {"version as number", Record(R"("schema_version": 1, "version": 5)"),
       "release metadata invalid: json: cannot unmarshal number into Go struct field "
       "Info.version of type string"},
      {"empty version",
       Record(R"("schema_version": 1, "version": "", "platform": "darwin/amd64", )" + cli),
       "release version empty"},
      {"empty platform", Record(R"("schema_version": 1, "version": "v1", "platform": "", )" + cli),
       "release platform empty"},
      {"assets empty", Record(R"("schema_version": 1, )" + v + R"("assets": {})"),
       "release assets empty"},
      {"assets null", Record(R"("schema_version": 1, )" + v + R"("assets": null)"),
       "release assets empty"},
      {"assets absent", Record(R"("schema_version": 1, "version": "v1", "platform": "p/q")"),
       "release assets empty"},
      {"asset name empty",
       Record(R"("schema_version": 1, )" + v + R"("assets": {"": ")" + kCliDigest + R"("})"),
       "release asset name empty"},
      {"four-digit digest",
       Record(R"("schema_version": 1, )" + v + R"("assets": {"trelm-cli": "abcd"})"),
       R"(release asset "trelm-cli" digest invalid)"},
      {"non-hex digest",
       Record(R"("schema_version": 1, )" + v + R"("assets": {"trelm-cli": ")" +
              kCliDigest.substr(1) + R"(g"})"),
       R"(release asset "trelm-cli" digest invalid)"},
      {"not an object", "[1]",
       "release metadata invalid: json: cannot unmarshal array into Go value of type Info"},
      {"cut short", "{\"schema_version\": 1",
       "release metadata invalid: unexpected end of JSON input"},
      {"NUL in a string", Record(std::string(R"("version": "v)") + '\0' + "1\""),
       "release metadata invalid: invalid character '\\x00' in string literal"},
      {"invalid UTF-8", Record(R"("schema_version": 1, )" + v +
                               R"("assets": {"trelm-)" + std::string("\xff") + R"(": ")" +
                               kCliDigest + R"("})"),
       "release metadata invalid: json: invalid UTF-8 or surrogate escape in string near "
       "offset 86"},
      {"deep nesting", std::string(20000, '['),
       "release metadata invalid: invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failure(c.bytes), c.message);
  }
}

TEST(ReleaseParse, ReadsOnlyTheFirstValue) {
  // The last three tails would be refused or change the schema version if they were read; the
  // first two are the ordinary endings of a file.
  for (const std::string_view tail : {"", "\n", R"({"schema_version": 9})", "garbage ]]", "\xff"}) {
    SCOPED_TRACE(tail);
    auto info = Parse(Record(ValidBody()) + std::string(tail));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->SchemaVersion, 1);
    EXPECT_EQ(info->Version, "v0.5.21");
    EXPECT_EQ(info->Platform, "darwin/amd64");
    EXPECT_EQ(info->Assets, (std::map<std::string, std::string>{{"trelm-cli", kCliDigest}}));
  }
}

TEST(ReleaseLoad, RefusesAnOversizedFileWithoutReadingItWhole) {
  base::TempDir dir;
  const std::string path = dir.Join("release.json");
  // The record in front is valid and Parse ignores what follows the first value, so only the size
  // limit can refuse this file: 10485760 spaces against a kMaxRecordBytes of 1048576.
  ASSERT_TRUE(base::WriteFileAtomic(path, Record(ValidBody()) + std::string(10 << 20, ' ')));
  auto info = Load(path);
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::ErrTooLarge)) << info.error().message();

  // A missing file must keep its errno, so that a caller can tell it from a bad record.
  auto missing = Load(dir.Join("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));
}

TEST(ReleaseWrite, WritesTheGoldenBytesThatLoadBack) {
  base::TempDir dir;
  const std::string path = dir.Join("release.json");
  ASSERT_TRUE(Write(path, ValidInfo()));
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  // The assets come out in the key order of std::map, trelm-bridge before trelm-cli, although
  // ValidInfo lists them the other way round.
  EXPECT_EQ(*bytes, "{\n"
                    "  \"schema_version\": 1,\n"
                    "  \"version\": \"v0.5.21\",\n"
                    "  \"platform\": \"darwin/amd64\",\n"
                    "  \"assets\": {\n"
                    "    \"trelm-bridge\": \"" + kBridgeDigest + "\",\n"
                    "    \"trelm-cli\": \"" + kCliDigest + "\"\n"
                    "  }\n"
                    "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Assets, ValidInfo().Assets);
}

TEST(ReleaseWrite, TruncatesAnExistingFileKeepingItsMode) {
  base::TempDir dir;
  const std::string path = dir.Join("release.json");
  // Mode 0600 differs from the 0644 a new file gets, so finding 0600 afterwards shows that Write
  // leaves the mode of an existing file alone.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(4096, 'x'), {.mode = 0600}));
  ASSERT_TRUE(Write(path, ValidInfo()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Load(path));
}

TEST(ReleaseWrite, RefusesARecordThatWouldNotParseAndLeavesTheTarget) {
  struct Case {
    const char* name;
    Info info;
    std::string message;
  };
  Info empty_version = ValidInfo();
  empty_version.Version = "";
  Info schema = ValidInfo();
  schema.SchemaVersion = 2;
  Info bad_digest = ValidInfo();
  bad_digest.Assets["trelm-cli"] = "00";
  const Case cases[] = {
      {"empty version", empty_version, "release version empty"},
      {"schema 2", schema, "release schema_version 2 unsupported"},
      {"bad digest", bad_digest, R"(release asset "trelm-cli" digest invalid)"},
  };
  base::TempDir dir;
  const std::string path = dir.Join("release.json");
  ASSERT_TRUE(base::WriteFileAtomic(path, "previous"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = Write(path, c.info);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.message);
    // The old content must survive the refusal, and no file may appear at a path that was free. A
    // failed read turns into "" here and fails the comparison.
    EXPECT_EQ(base::ReadFile(path).value_or(""), "previous");
    EXPECT_FALSE(Write(dir.Join("new.json"), c.info));
    EXPECT_FALSE(base::ReadFile(dir.Join("new.json")));
  }
}

TEST(ReleaseVerifyAsset, ChecksTheDigestOfTheBytes) {
  std::string upper = kCliDigest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string flipped = "cli bytes";
  // Turns 'c' (0x63) into 'b' (0x62), the smallest change the digest has to notice.
  flipped[0] ^= 0x01;
  struct Case {
    const char* name;
    std::string digest;
    std::string asset;
    std::string bytes;
    std::string message;
  };
  // The digests go into Info without Parse, so VerifyAsset meets values a parsed record cannot
  // hold. "zz" cannot be decoded and is called invalid; 62 hexadecimal digits stand for 31 bytes,
  // which cannot equal a 32-byte SHA-256, and count as a mismatch.
  const Case cases[] = {
      {"lower case", kCliDigest, "trelm-cli", "cli bytes", ""},
      {"upper case", upper, "trelm-cli", "cli bytes", ""},
      {"one bit flipped", kCliDigest, "trelm-cli", flipped,
       R"(release asset "trelm-cli" digest mismatch)"},
      {"no such asset", kCliDigest, "trelm-bridge", "cli bytes",
       R"(release has no asset "trelm-bridge")"},
      {"stored digest not hex", "zz", "trelm-cli", "cli bytes",
       R"(release asset "trelm-cli" digest invalid)"},
      {"stored digest short", kCliDigest.substr(0, 62), "trelm-cli", "cli bytes",
       R"(release asset "trelm-cli" digest mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Info info = ValidInfo();
    info.Assets = {{"trelm-cli", c.digest}};
    auto verified = VerifyAsset(info, c.asset, c.bytes);
    EXPECT_EQ(verified ? "" : verified.error().message(), c.message);
  }
}

TEST(ReleaseMatchesPlatform, ComparesOsAndProcessorExactly) {
  const Info info = ValidInfo();
  EXPECT_TRUE(MatchesPlatform(info, "darwin", "amd64"));
  struct Case {
    std::string os;
    std::string processor;
    std::string message;
  };
  // There is no case folding and no trimming, and the message quotes both sides so that a stray
  // space can be seen.
  const Case cases[] = {
      {"darwin", "arm64", R"(release platform "darwin/amd64" does not match "darwin/arm64")"},
      {"Darwin", "amd64", R"(release platform "darwin/amd64" does not match "Darwin/amd64")"},
      {"darwin", "amd64 ", R"(release platform "darwin/amd64" does not match "darwin/amd64 ")"},
  };
  for (const auto& c : cases) {
    auto matched = MatchesPlatform(info, c.os, c.processor);
    ASSERT_FALSE(matched);
    EXPECT_EQ(matched.error().message(), c.message);
  }
}

}  // namespace
}  // namespace trelm::release
