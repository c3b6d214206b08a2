/*
 * Tests the update path from the latest tag to the extracted executable. The ReleaseLookup tests
 * serve files from a local server and run the real HTTP code against it; the others call the
 * progress, checksum and archive functions directly. Most tests walk a table of cases and compare
 * the error text, where an empty text stands for success. Each ReleaseLookup case serves its files
 * first and only then makes the request.
 */
#include "cli/release/update.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "cli/release/download_progress.h"
#include "cli/release/update_test_support_test.h"

namespace trelm::cli {
namespace {

using testing::archiveEntry;
using testing::makeArchive;
using testing::manifestJSON;
using testing::siteReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// toupper is undefined for negative values, so the lambda takes each character as unsigned char.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Success gives an empty string, so one comparison checks both whether a call failed and with
// which words.
std::string messageOf(const base::Status& status) { return status ? "" : status.error().message(); }
template <typename T>
std::string messageOf(const base::Result<T>& result) {
  return result ? "" : result.error().message();
}

// Gives these tests their suite name; Serve, Site, server_ and signer_ come from the base fixture.
class ReleaseLookup : public testing::releaseSiteTest {};

TEST_F(ReleaseLookup, TheLatestTagIsOneBoundedPlainWord) {
  struct Case {
    std::string name;
    siteReply reply;
    std::string tag;    // empty: refused
    std::string error;  // the refusal's beginning
  };
  // The tag's 7 bytes and 249 spaces fill the limit of 256 exactly, and the 44 x's after them make
  // 300. The tag is accepted only if the x's are cut off and the spaces trimmed.
  const std::string cut_tail = "v0.5.22" + std::string(249, ' ') + std::string(44, 'x');
  // Has a control byte in second place, so the refusal must show it escaped, as "v\x01", and must
  // not repeat the whole mebibyte.
  std::string control(1 << 20, 'v');
  control[1] = '\x01';
  // The redirect case is refused although the first request here goes over plain HTTP, because
  // redirects may lead to HTTPS only. Its message is matched just up to the opening quote, as the
  // address and libcurl's wording follow.
  const std::vector<Case> cases = {
      {"published", {.body = "v0.5.22\n"}, "v0.5.22", ""},
      {"300 bytes cut to 256", {.body = cut_tail}, "v0.5.22", ""},
      {"without a length", {.body = " v0.5.22 ", .content_length = false}, "v0.5.22", ""},
      {"not published", {.status = 404}, "",
       "looking up the latest version returned 404 (has a release been published yet?)"},
      {"a mebibyte with control bytes", {.body = control}, "",
       "the download site's latest file does not name a release (\"v\\x01"},
      {"a way out of the folder", {.body = "v../../x"}, "",
       "the download site's latest file does not name a release (\"v../../x\")"},
      {"a redirect to plain HTTP", {.location = "http://127.0.0.1:9/latest.txt"}, "",
       "looking up the latest version: Get \""},
  };
  for (const auto& c : cases) {
    Serve("latest.txt", c.reply);
    auto tag = latestReleaseTagContext(base::Context::Background(), Site());
    if (c.tag.empty()) {
      EXPECT_THAT(messageOf(tag), StartsWith(c.error)) << c.name;
      // Bounds the message, so that a large or odd file cannot flood the terminal with its own
      // content.
      EXPECT_LT(messageOf(tag).size(), 400u) << c.name;
    } else {
      ASSERT_TRUE(tag) << c.name << ": " << tag.error().message();
      EXPECT_EQ(*tag, c.tag) << c.name;
    }
  }
  // Checked after the loop, so it covers the requests of all the cases.
  for (const auto& agent : server_.UserAgents()) EXPECT_EQ(agent, "trelm-update/v0.5.21");
}

TEST_F(ReleaseLookup, AManifestIsUsedOnlyVerifiedAndForItsOwnTag) {
  const std::string good = manifestJSON("v0.5.22", {"darwin/amd64"}, "trelm.tar.gz", "bytes");
  const std::string old = manifestJSON("v0.5.20", {"darwin/amd64"}, "trelm.tar.gz", "bytes");
  // Trailing spaces leave the JSON valid and this text is signed as it stands, so only the size
  // limit can refuse it.
  const std::string huge = good + std::string(10 << 20, ' ');
  struct Case {
    std::string name;
    std::string manifest;
    std::string signature;
    std::string error;  // empty: verified
  };
  // The added space would not change what the JSON says, but the signature covers the exact bytes.
  // The replayed manifest is properly signed, so only the comparison of its version with the tag
  // stops it. The last case reports 1048577 bytes rather than ten mebibytes because the download
  // ends one byte past the limit.
  const std::vector<Case> cases = {
      {"signed", good, signer_->Sign(good), ""},
      {"changed after signing", good + " ", signer_->Sign(good), "verify update manifest: invalid update manifest signature"},
      {"not even JSON, so never decoded", "{{{", signer_->Sign("other"),
       "verify update manifest: invalid update manifest signature"},
      {"a signature of a mebibyte", good, signer_->Sign(good) + std::string(1 << 20, 'x'),
       "verify update manifest: invalid update manifest signature"},
      {"an old release's manifest replayed", old, signer_->Sign(old),
       "verify update manifest: the manifest is for v0.5.20, not v0.5.22"},
      {"ten mebibytes", huge, signer_->Sign(huge),
       "verify update manifest: update manifest of 1048577 bytes is over the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Serve("v0.5.22/trelm-update.json", {.body = c.manifest});
    Serve("v0.5.22/trelm-update.json.sig", {.body = c.signature});
    auto manifest = verifiedReleaseManifestContext(base::Context::Background(), Site(), "v0.5.22");
    EXPECT_EQ(messageOf(manifest), c.error) << c.name;
    if (manifest) {
      EXPECT_EQ(manifest->Version, "v0.5.22");
    }
  }
}

// The site is filled one file at a time, so each call gets one step further and fails at the next
// thing that is absent.
TEST_F(ReleaseLookup, AMissingFileOrKeyIsNamed) {
  const std::string good = manifestJSON("v0.5.22", {"darwin/amd64"}, "trelm.tar.gz", "bytes");
  auto missing = verifiedReleaseManifestContext(base::Context::Background(), Site(), "v0.5.22");
  EXPECT_EQ(messageOf(missing), "download update manifest: downloading " + server_.Base() +
                                    "/v0.5.22/trelm-update.json returned 404");
  Serve("v0.5.22/trelm-update.json", {.body = good});
  auto unsigned_release = verifiedReleaseManifestContext(base::Context::Background(), Site(), "v0.5.22");
  EXPECT_THAT(messageOf(unsigned_release), StartsWith("download update manifest signature: downloading "));

  Serve("v0.5.22/trelm-update.json.sig", {.body = signer_->Sign(good)});
  // Works on a copy of the site. Manifest and signature are both valid by now, which leaves the
  // absent key as the only cause of the refusal.
  releaseSite keyless = Site();
  keyless.settings.public_key.clear();
  EXPECT_EQ(messageOf(verifiedReleaseManifestContext(base::Context::Background(), keyless, "v0.5.22")),
            "verify update manifest: no update signing key is built into this program");
}

// The server sends 10 of the 1000 announced bytes and then falls silent without closing, so
// neither an end of file nor a connection error can end the transfer; the stall guard has to.
TEST_F(ReleaseLookup, ABodyThatStopsSendingEndsTheDownloadThoughTheConnectionStaysOpen) {
  Serve("v0.5.22/trelm.tar.gz", {.body = std::string(1000, 'x'), .stall_after = 10});
  std::vector<std::string> lines;
  const auto started = std::chrono::steady_clock::now();
  auto stalled = downloadBytesReporting(base::Context::Background(), Site().client,
                                        server_.Base() + "/v0.5.22/trelm.tar.gz",
                                        [&](const std::string& line) { lines.push_back(line); }, 4096);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(base::Is(stalled.error(), errTransferStalled));
  EXPECT_EQ(stalled.error().message(),
            "download stalled: no data received for a while — check the network and try again");
  // The guard must not fire early: the time from before the request to the failure is at least the
  // stall time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, Site().client.stall);
  // 10 of 1000 bytes is 1%. The single line comes from Finish, which runs for a failed download
  // too.
  EXPECT_EQ(lines, std::vector<std::string>{"⏳ downloaded 10 B of 1000 B (1%)"}) << "the final line, once";
}

// The first part sets the limit to the exact size of the data, which must arrive whole; the last
// part sets it far below.
TEST_F(ReleaseLookup, ADownloadIsHeldToItsLimitAndSaysHowFarItGot) {
  const std::string data(3 << 20, 'p');
  struct Case {
    bool content_length;
    std::string first, last;
  };
  // Without a Content-Length there is no total, so the lines leave out both the "of" part and the
  // percentage.
  const std::vector<Case> cases = {
      // The first line comes with the chunk that crosses the mebibyte: 33% or 34%.
      {true, "⏳ downloaded 1.0 MB of 3.0 MB (3", "⏳ downloaded 3.0 MB of 3.0 MB (100%)"},
      {false, "⏳ downloaded 1.0 MB", "⏳ downloaded 3.0 MB"},
  };
  for (const auto& c : cases) {
    Serve("v0.5.22/pkg", {.body = data, .content_length = c.content_length});
    std::vector<std::string> lines;
    auto got = downloadBytesReporting(base::Context::Background(), Site().client, server_.Base() + "/v0.5.22/pkg",
                                      [&](const std::string& line) { lines.push_back(line); }, data.size());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, data);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 4u) << "one a mebibyte and the final one";
    EXPECT_THAT(lines.front(), StartsWith(c.first));
    EXPECT_EQ(lines.back(), c.last);
    // The last chunk may already have printed the final total, and Finish must not print it again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.last), 1);
  }
  // The 3 MiB reply of the last case is still being served. Reaching the limit is a success with
  // 100 bytes, not an error, so a caller has to compare sizes itself, as fetchReleaseBinary does.
  auto cut = downloadBytesReporting(base::Context::Background(), Site().client, server_.Base() + "/v0.5.22/pkg", {}, 100);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->size(), 100u);
}

TEST(DownloadProgress, LinesComeAMebibyteOrTenSecondsApartAndTheFinalOneOnce) {
  struct Case {
    std::int64_t done, total;
    std::string line;
  };
  // A total of -1 or 0 gives the short form, which also avoids dividing by zero.
  const std::vector<Case> forms = {
      {3 << 20, -1, "⏳ downloaded 3.0 MB"},
      {3 << 20, 0, "⏳ downloaded 3.0 MB"},
      {1 << 20, 4 << 20, "⏳ downloaded 1.0 MB of 4.0 MB (25%)"},
      {512, 1024, "⏳ downloaded 512 B of 1.0 KB (50%)"},
  };
  for (const auto& c : forms) EXPECT_EQ(formatDownloadProgress(c.done, c.total), c.line);

  // This clock moves only through Advance, so the ten-second rule is tested without waiting.
  base::ManualClock clock;
  std::vector<std::string> lines;
  progressReader progress(4 << 20, [&](const std::string& line) { lines.push_back(line); }, clock);
  // Fifteen reads of 64 KiB make 960 KiB, just short of a mebibyte; the sixteenth, below, reaches
  // it exactly and brings the first line.
  for (int i = 0; i < 15; ++i) progress.Read(64 << 10);
  EXPECT_TRUE(lines.empty()) << "under a mebibyte and under 10 s";
  progress.Read(64 << 10);
  EXPECT_EQ(lines, std::vector<std::string>{"⏳ downloaded 1.0 MB of 4.0 MB (25%)"});
  // Nine seconds and one byte are not enough for a line; the tenth second, together with the next
  // read, is.
  clock.Advance(std::chrono::seconds(9));
  progress.Read(1);
  EXPECT_EQ(lines.size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  progress.Read(1);
  EXPECT_EQ(lines.size(), 2u) << "10 s since the last line";
  // These five bytes have not been reported, so the first Finish prints them and the second prints
  // nothing. The total is one mebibyte plus 1 + 1 + 5 = 7 bytes.
  progress.Read(5);
  progress.Finish();
  progress.Finish();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), formatDownloadProgress((1 << 20) + 7, 4 << 20));

  // A last chunk that crosses a mebibyte has shown the final total already.
  lines.clear();
  // Each read completes a mebibyte and prints its line, so the second already shows 100% and
  // Finish has nothing to add.
  progressReader whole(2 << 20, [&](const std::string& line) { lines.push_back(line); }, clock);
  whole.Read(1 << 20);
  whole.Read(1 << 20);
  whole.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"⏳ downloaded 1.0 MB of 2.0 MB (50%)",
                                             "⏳ downloaded 2.0 MB of 2.0 MB (100%)"}));

  lines.clear();
  // With nothing read, Finish still prints one line, so an empty download is not silent.
  progressReader empty(-1, [&](const std::string& line) { lines.push_back(line); }, clock);
  empty.Finish();
  EXPECT_EQ(lines, std::vector<std::string>{"⏳ downloaded 0 B"});
}

// The expected digest may be in upper case or have white space around it. An empty or blank one is
// an error of its own and does not skip the check.
TEST(VerifyChecksum, TheDigestInAnyCaseAndNeverNone) {
  const std::string digest = base::Sha256Hex("payload");
  struct Case {
    std::string want;
    std::string error;
  };
  // The last digest has the right length but the wrong value, so it gets as far as the comparison,
  // and the message shows both digests.
  const std::vector<Case> cases = {
      {digest, ""},
      {upper(digest), ""},
      {" " + digest + "\n", ""},
      {"", "there is no checksum, so this refuses to install an unverified download"},
      {" \t", "there is no checksum, so this refuses to install an unverified download"},
      {std::string(64, '0'), "the checksum does not match: expected " + std::string(64, '0') + ", got " + digest},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(verifyChecksum("payload", c.want)), c.error) << c.want;
}

// The name is compared with the last part of a member's path, and directories are passed over. For
// "windows" the archive is a zip and the name trelm.exe in any case, with either slash as
// separator; the other systems here use a tar.gz and the name trelm.
TEST(ExtractTrelm, TheExecutableIsTheFirstRegularMemberOfItsName) {
  struct Case {
    std::string name;
    std::string form;
    std::vector<archiveEntry> entries;
    std::string goos;
    std::string bytes;  // empty: refused with `error`
    std::string error;
  };
  // In the first case both the directory "trelm" and the file "trelm/README" come before the real
  // member, so matching any part of the path would pick the wrong one. "trelm-bridge" and
  // "trelm.txt" show that a matching beginning is not enough.
  const std::vector<Case> cases = {
      {"a directory named trelm, then the file", "tar.gz",
       {{"trelm", "", true}, {"trelm/README", "read me"}, {"pkg/trelm", "the executable"}}, "darwin",
       "the executable", ""},
      {"only a longer name", "tar.gz", {{"pkg/trelm-bridge", "launcher"}, {"trelm.txt", "notes"}}, "linux", "",
       "no trelm binary was found inside the package"},
      {"TRELM.EXE in a folder, with a backslash", "zip",
       {{"bin\\", "", true}, {"bin\\TRELM.EXE", "windows executable"}}, "windows", "windows executable", ""},
      {"trelm.exe under a slash", "zip", {{"a/b/trelm.exe", "exe"}}, "windows", "exe", ""},
      {"no trelm.exe", "zip", {{"trelm", "not for windows"}}, "windows", "",
       "no trelm.exe was found inside the package"},
  };
  for (const auto& c : cases) {
    auto got = extractTrelmFromReleaseAsset(makeArchive(c.form, c.entries), c.goos);
    EXPECT_EQ(messageOf(got), c.error) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.bytes) << c.name;
    }
  }
  EXPECT_THAT(messageOf(extractTrelmFromTarGz("not gzip")), StartsWith("decompressing gzip: "));
  // The wanted member comes after a larger one, and half of the compressed archive is then
  // dropped. The damage may show in the gzip layer or in the tar layer, so either message is
  // accepted.
  std::string damaged = makeArchive("tar.gz", {{"pkg/other", std::string(4096, 'a')}, {"pkg/trelm", "x"}});
  damaged.resize(damaged.size() / 2);
  EXPECT_THAT(messageOf(extractTrelmFromTarGz(damaged)), ::testing::AnyOf(StartsWith("reading the tar: "),
                                                                          StartsWith("decompressing gzip: ")));
  EXPECT_THAT(messageOf(extractTrelmExeFromZip("not a zip")), StartsWith("reading the zip: "));
}

// The cases differ in the served bytes, the digest and the platform, and the expected message
// shows which check stopped each one.
TEST_F(ReleaseLookup, AReleaseExecutableIsCheckedBySizeThenDigestBeforeItIsOpened) {
  const std::string archive = makeArchive("tar.gz", {{"trelm-darwin/trelm", "new trelm"}});
  // Size is taken from the intact archive whatever is served, so a shorter or longer download
  // disagrees with it. The manifest is built directly, without a signature, because
  // fetchReleaseBinary takes one that has already been verified.
  const auto manifest = [&](const std::string& digest) {
    return releasemanifest::Manifest{.Version = "v0.5.22",
                                .Assets = {{.Platform = "darwin/amd64", .Name = "trelm.tar.gz", .SHA256 = digest,
                                            .Size = static_cast<std::int64_t>(archive.size())}},
                                .Packages = {}};
  };
  struct Case {
    std::string name;
    std::string served;
    std::string digest;
    std::string platform;
    std::string error;  // empty: the executable
  };
  const std::string digest = base::Sha256Hex(archive);
  // The short download comes with a digest that could never match, yet the size is what gets
  // reported, which proves the order. "tail" adds four bytes but the message counts one, since the
  // download stops at size + 1. The changed byte keeps the length, so only the digest can catch
  // it.
  const std::vector<Case> cases = {
      {"as published, digest in upper case", archive, upper(digest), "darwin/amd64", ""},
      {"one byte short, checked before its digest", archive.substr(1), "not even a digest", "darwin/amd64",
       fmt::format("the downloaded size does not match: expected {}, got {}", archive.size(), archive.size() - 1)},
      {"longer than its size", archive + "tail", digest, "darwin/amd64",
       fmt::format("the downloaded size does not match: expected {}, got {}", archive.size(), archive.size() + 1)},
      {"one byte changed", std::string(archive).replace(archive.size() / 2, 1, "\xff"), digest, "darwin/amd64",
       "verification failed (aborted; nothing was replaced): the checksum does not match: expected " + digest +
           ", got "},
      {"no asset for the platform", archive, digest, "linux/arm64", "update manifest has no asset for \"linux/arm64\""},
  };
  for (const auto& c : cases) {
    Serve("v0.5.22/trelm.tar.gz", {.body = c.served});
    std::ostringstream out;
    // The empty last argument is the progress callback, so the output holds only the lines that
    // fetchReleaseBinary writes itself.
    auto got = fetchReleaseBinary(base::Context::Background(), Site(), manifest(c.digest), "v0.5.22", c.platform, out,
                                  {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, "new trelm");
      EXPECT_EQ(out.str(), "⏳ Downloading trelm.tar.gz…\n✅ SHA256 verified\n");
    } else {
      EXPECT_THAT(messageOf(got), StartsWith(c.error)) << c.name;
      // A refused download must not have told the user that it was verified.
      EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("verified"))) << c.name;
    }
  }
}

}  // namespace
}  // namespace trelm::cli
