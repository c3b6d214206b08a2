// `trelm update` against the tests' HTTPS release site in a network namespace of its own:
// the check on the command line, and the single-executable layout replaced in place only by
// an executable whose signed manifest, size and digest all hold.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/netns.h"
#include "support/release_site.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

using ::testing::HasSubstr;

// The text is trimmed first, so the newline that ends a program's output does not count as a last,
// empty line. The checks can then compare the JSON answer alone, whatever was printed before it.
std::string lastLine(const std::string& text) {
  const auto lines = base::Split(base::TrimSpace(text), "\n");
  return lines.empty() ? "" : std::string(lines.back());
}

// Stores the text as pkg/trelm, has tar pack it and returns the archive's bytes. SetUp makes the
// pkg directory before calling this. An archive that cannot be read comes back as an empty string.
std::string tarGz(base::TempDir& dir, const std::string& executable) {
  (void)base::WriteFileAtomic(dir.Join("pkg/trelm"), executable);
  // The -C option makes the archive's one member plain trelm, with no directory in front of it.
  auto made = base::RunProcess(base::Context::Background(),
                               {.path = "tar", .args = {"-C", dir.Join("pkg"), "--use-compress-program=gzip -1", "-cf", dir.Join("pkg.tar.gz"), "trelm"}});
  EXPECT_TRUE(made && made->Success());
  return base::ReadFile(dir.Join("pkg.tar.gz")).value_or("");
}

// Each test gets a namespace and a site of its own, so what one test publishes or damages cannot
// reach another.
class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // A skip raised in the helper returns only from the helper, so SetUp has to look for it and
    // leave by itself.
    if (IsSkipped()) return;
    auto ns = testsupport::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto site = testsupport::ReleaseSite::Start(*ns_);
    // A machine without nginx skips the test, while any other failure to start the site fails it
    // at the assertion below.
    if (!site && site.error().message() == "nginx is not installed") GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    (void)base::MkdirAll(dir_.Join("pkg"), 0755);
    release_ = tarGz(dir_, "#!/bin/sh\necho trelm v0.5.22\n");
    // The two tags stand on either side of v0.5.21, the version the test-key build reports.
    // SetLatest alone then decides whether the site offers something newer or something older.
    // Both carry the same archive.
    site_->Publish("v0.5.22", {{"darwin/amd64", "trelm-darwin-amd64.tar.gz", release_}});
    site_->Publish("v0.5.20", {{"darwin/amd64", "trelm-darwin-amd64.tar.gz", release_}});
    site_->SetLatest("v0.5.22");
  }

  // Runs the program inside the namespace, where the site is. A program that could not be run is
  // recorded as a failure and yields a default result, so the caller's checks can still go on.
  base::ProcessResult Trelm(const std::string& program, std::vector<std::string> args) {
    auto ran = ns_->Run({.path = program, .args = std::move(args)});
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }

  // A copy of the test-key trelm as the legacy layout's executable, which the update replaces.
  std::string InstalledCopy() {
    // The update writes over the executable it runs from, so the tests give it a copy in the
    // temporary directory and the built one stays as it is.
    const std::string copy = dir_.Join("bin/trelm");
    EXPECT_TRUE(base::MkdirAll(dir_.Join("bin"), 0755));
    auto bytes = base::ReadFile(TRELM_TESTKEY_EXE_PATH);
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(base::WriteFileAtomic(copy, *bytes));
    ::chmod(copy.c_str(), 0755);
    return copy;
  }

  // Members are destroyed in reverse order, so the site goes before the namespace it was started
  // in. Keep the namespace declared first.
  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::unique_ptr<testsupport::ReleaseSite> site_;
  base::TempDir dir_;
  std::string release_;
};

TEST_F(UpdateCommandTest, TheCheckOffersOnlyANewerVerifiedRelease) {
  auto newer = Trelm(TRELM_TESTKEY_EXE_PATH, {"update", "--check", "--json"});
  EXPECT_EQ(newer.exit_code, 0) << newer.error_output;
  // v0.5.22 is above v0.5.21, so the release is both available and verified.
  EXPECT_EQ(lastLine(newer.output), R"({"current":"v0.5.21","latest":"v0.5.22","available":true,"verified":true})");

  site_->SetLatest("v0.5.20");
  auto older = Trelm(TRELM_TESTKEY_EXE_PATH, {"update", "--check", "--json"});
  EXPECT_EQ(older.exit_code, 0) << older.error_output;
  EXPECT_EQ(lastLine(older.output), R"({"current":"v0.5.21","latest":"v0.5.20","available":false,"verified":true})");
  // The older release is not offered, yet its signature was fetched: "verified" in the answer
  // above rests on a real check of that release.
  EXPECT_THAT(site_->Requests(), ::testing::Contains("/releases/v0.5.20/trelm-update.json.sig"));

  // The product's own build carries no key of this site, so it verifies nothing here.
  auto product = Trelm(TRELM_EXE_PATH, {"update", "--check"});
  // Both streams are searched for the message below, so the test does not depend on which one
  // carries it.
  EXPECT_EQ(product.exit_code, 1);
  EXPECT_THAT(product.error_output + product.output, HasSubstr("looking up the latest version: "));
}

TEST_F(UpdateCommandTest, ASiteWhoseCertificateTheTestCADidNotIssueIsRefused) {
  site_.reset();
  auto impostor = testsupport::ReleaseSite::Start(*ns_, {.untrusted_certificate = true});
  ASSERT_TRUE(impostor) << impostor.error().message();
  (*impostor)->SetLatest("v0.5.22");
  auto refused = Trelm(TRELM_TESTKEY_EXE_PATH, {"update", "--check", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.error_output, HasSubstr("looking up the latest version: Get \"https://127.0.0.1:8443/releases/latest.txt\": "));
  // An empty request log shows that the refusal came during the TLS handshake and not from a later
  // check of what the site served.
  EXPECT_THAT((*impostor)->Requests(), ::testing::IsEmpty()) << "no request crossed the refused handshake";
}

TEST_F(UpdateCommandTest, TheLegacyExecutableIsReplacedOnlyByAVerifiedRelease) {
  const std::string copy = InstalledCopy();
  const std::string before = base::ReadFile(copy).value_or("");
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  // Each case breaks one thing and names the message of the check that must catch it. Dropping the
  // first byte makes the size differ by one. Replacing the byte at offset 20 keeps the size, so
  // only the digest can tell.
  const std::vector<Case> cases = {
      {"one byte short",
       [&] { site_->Put("v0.5.22/trelm-darwin-amd64.tar.gz", release_.substr(1)); },
       "the downloaded size does not match: expected " + std::to_string(release_.size()) + ", got " +
           std::to_string(release_.size() - 1)},
      {"one byte changed",
       [&] { site_->Put("v0.5.22/trelm-darwin-amd64.tar.gz", std::string(release_).replace(20, 1, "\xee")); },
       "verification failed (aborted; nothing was replaced): the checksum does not match"},
      {"manifest changed after signing",
       [&] {
         // Only the manifest is replaced; the signature beside it is still the one made for the
         // published text.
         site_->Put("v0.5.22/trelm-update.json",
                    testsupport::ReleaseSite::Manifest("v0.5.22", {{"darwin/amd64", "trelm-darwin-amd64.tar.gz", "x"}}));
       },
       "verify update manifest: invalid update manifest signature"},
      {"an old release's manifest under the new tag",
       [&] {
         // This manifest is signed again with the site's own key, so the signature holds and only
         // the comparison of tags can refuse it.
         const std::string old = testsupport::ReleaseSite::Manifest("v0.5.20", {{"darwin/amd64", "trelm-darwin-amd64.tar.gz", release_}});
         site_->Put("v0.5.22/trelm-update.json", old);
         site_->Put("v0.5.22/trelm-update.json.sig", site_->signer().Sign(old));
       },
       "verify update manifest: the manifest is for v0.5.20, not v0.5.22"},
  };
  for (const auto& c : cases) {
    // Publishing again undoes the damage of the case before, so each refusal has a single cause.
    site_->Publish("v0.5.22", {{"darwin/amd64", "trelm-darwin-amd64.tar.gz", release_}});
    c.damage();
    auto refused = Trelm(copy, {"update"});
    EXPECT_EQ(refused.exit_code, 1) << c.name;
    EXPECT_THAT(refused.error_output, HasSubstr(c.error)) << c.name << ": " << refused.error_output;
    EXPECT_EQ(base::ReadFile(copy).value_or(""), before) << c.name << ": nothing replaced";
  }

  site_->Publish("v0.5.22", {{"darwin/amd64", "trelm-darwin-amd64.tar.gz", release_}});
  auto updated = Trelm(copy, {"update"});
  EXPECT_EQ(updated.exit_code, 0) << updated.error_output;
  EXPECT_THAT(updated.output, HasSubstr("✅ SHA256 verified\n✅ Updated to v0.5.22 (" + copy + ")\n"));
  EXPECT_THAT(updated.error_output, HasSubstr("⏳ downloaded ")) << "progress on standard error";
  // The file now holds the script that SetUp packed, which shows that the archive's member was
  // installed and not the archive itself.
  EXPECT_EQ(base::ReadFile(copy).value_or(""), "#!/bin/sh\necho trelm v0.5.22\n");
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the mode must
  // be exactly 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace trelm::e2e
