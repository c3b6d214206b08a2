/*
 * Runs the driver against a fake pfctl and a token file in a temporary directory. FakePfctl logs
 * the command lines it receives, so the tests can check the order of commands and which ones were
 * left out, as well as results and error texts. Canned failures force the clean-up paths, and the
 * file system is then inspected to see whether the token file survived.
 */
#include "pfreset/driver.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"

namespace trelm::pfreset {
namespace {

// A packet-filter tool that records every call and answers from a table keyed by the
// joined arguments; unlisted calls succeed with no output.
struct FakePfctl {
  std::vector<std::string> calls;
  std::vector<std::string> inputs;
  std::map<std::string, base::Result<std::string>> answers;

  Runner runner() {
    // The closure keeps a pointer to this object, so the fake must stay in place for as long as a
    // driver or test uses the runner.
    return [this](const base::Context&, const std::vector<std::string>& args,
                  const std::string* input) -> base::Result<std::string> {
      auto joined = base::JoinStrings(args, " ");
      calls.push_back(joined);
      // Only calls that pass standard input add an entry, so inputs can be shorter than calls and
      // their indexes need not match.
      if (input) inputs.push_back(*input);
      if (auto it = answers.find(joined); it != answers.end()) return it->second;
      return std::string();
    };
  }
};

base::Result<std::string> Failure(std::string_view text) {
  return base::Fail(base::Error(std::string(text)));
}

class PfDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs that happen at the same time from sharing a token
    // file.
    dir_ = std::filesystem::temp_directory_path() /
           ("pfreset-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    token_path_ = (dir_ / "pf.token").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string token_path_;
  FakePfctl pf_;
  base::Context ctx_ = base::Context::Background();
};

TEST(ParseEnableToken, TakesTheFirstNonEmptyTokenLine) {
  struct Case {
    std::string_view output;
    std::string want;  // empty: the error
  };
  // The second row takes 42 and ignores the later 7, the third skips an empty value and goes on to
  // 9, and the fourth shows that the label must match whole, not as a prefix or suffix.
  const Case cases[] = {
      {"pf enabled\nToken : 1234567890\n", "1234567890"},
      {"No ALTQ support in kernel\n  Token:  42 \nToken : 7\n", "42"},
      {"Token :\nToken : 9\n", "9"},
      {"Tokens : 5\nmy Token : 5\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseEnableToken(c.output);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().message(), "pfctl -E printed no Token line");
    } else {
      // A parse failure shows up as a "?" mismatch instead of a dereference of an error.
      EXPECT_EQ(got.value_or("?"), c.want) << c.output;
    }
  }
}

TEST_F(PfDriverTest, EnableRecordsTheTokenAndReleaseRemovesIt) {
  pf_.answers.emplace("-E", std::string("pf enabled\nToken : 4242\n"));
  // The release is made to fail so that the last expectation proves the token file is removed
  // regardless.
  pf_.answers.emplace("-X 4242", Failure("pfctl -X 4242: exit status 1: bad token"));
  auto driver = NewDriver(token_path_, pf_.runner());

  ASSERT_EQ(driver->Enable(ctx_).value_or("?"), "4242");
  EXPECT_EQ(base::ReadFile(token_path_).value_or("?"), "4242\n");
  struct stat st{};
  ASSERT_EQ(stat(token_path_.c_str(), &st), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto released = driver->Release(ctx_, "4242");
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(), "pfctl -X 4242: exit status 1: bad token");
  EXPECT_FALSE(std::filesystem::exists(token_path_));
}

TEST_F(PfDriverTest, EnableFailures) {
  pf_.answers.emplace("-E", std::string("pf enabled\n"));
  auto no_token = NewDriver(token_path_, pf_.runner())->Enable(ctx_);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "pfctl -E printed no Token line");
  EXPECT_FALSE(std::filesystem::exists(token_path_));

  // The token cannot be written: the reference is given back at once.
  pf_.answers.insert_or_assign("-E", std::string("Token : 77\n"));
  // The directory "missing" is never created, so enabling succeeds but recording the token cannot.
  auto unwritable = NewDriver((dir_ / "missing" / "pf.token").string(), pf_.runner())->Enable(ctx_);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message().starts_with("recording the pf token: "));
  EXPECT_EQ(pf_.calls.back(), "-X 77");
}

TEST_F(PfDriverTest, LoadAndFlushUseTheAnchor) {
  // Both flushes fail, so the recorded second flush proves that the first failure did not cut the
  // sequence short; the two messages then appear on separate lines, in call order.
  pf_.answers.emplace("-a com.apple/250.trelm -F rules", Failure("rules failed"));
  pf_.answers.emplace("-a com.apple/250.trelm -F Tables", Failure("tables failed"));
  auto driver = NewDriver(token_path_, pf_.runner());
  ASSERT_TRUE(driver->Load(ctx_, "the rules\n"));
  auto flushed = driver->Flush(ctx_);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "rules failed\ntables failed");
  EXPECT_EQ(pf_.calls, (std::vector<std::string>{"-a com.apple/250.trelm -f -",
                                                 "-a com.apple/250.trelm -F rules",
                                                 "-a com.apple/250.trelm -F Tables"}));
  EXPECT_EQ(pf_.inputs, std::vector<std::string>{"the rules\n"});
}

TEST_F(PfDriverTest, FlushStale) {
  const std::string list = "-a com.apple/250.trelm -s rules";
  struct Case {
    const char* name;
    base::Result<std::string> listing;
    std::optional<std::string> token_file;
    bool want_found;
    std::vector<std::string> want_calls;
  };
  const std::string flush_rules = "-a com.apple/250.trelm -F rules";
  const std::string flush_tables = "-a com.apple/250.trelm -F Tables";
  // A listing of only white space counts as an empty anchor, so "token only" issues no flush, and
  // " 99\n" is trimmed to 99. A refused listing is not an error and does not block the release. A
  // blank token file still counts as found, though there is nothing to pass to -X.
  const Case cases[] = {
      {"nothing left", std::string(""), std::nullopt, false, {list}},
      {"anchor only", std::string("block return-rst ...\n"), std::nullopt, true,
       {list, flush_rules, flush_tables}},
      {"token only", std::string("  \n"), " 99\n", true, {list, "-X 99"}},
      {"listing fails, token still released", Failure("permission denied"), "5\n", true,
       {list, "-X 5"}},
      {"white-space token", std::string(""), " \n", true, {list}},
  };
  for (const auto& c : cases) {
    // A fresh fake per row starts with an empty call log. The token path is shared, and rows
    // without a token file rely on the previous row having removed its own.
    FakePfctl pf;
    pf.answers.emplace(list, c.listing);
    if (c.token_file) {
      ASSERT_TRUE(base::WriteFileAtomic(token_path_, *c.token_file));
    }
    auto got = FlushStale(ctx_, token_path_, pf.runner());
    EXPECT_EQ(got.found, c.want_found) << c.name;
    // The streamed text is evaluated only when the expectation fails, so err is not dereferenced
    // while it is empty.
    EXPECT_FALSE(got.err) << c.name << ": " << got.err->message();
    EXPECT_EQ(pf.calls, c.want_calls) << c.name;
    EXPECT_FALSE(std::filesystem::exists(token_path_)) << c.name;
  }
}

TEST_F(PfDriverTest, FlushStaleJoinsEveryFailure) {
  // The table flush is unlisted and succeeds, leaving two failures out of three steps. The release
  // and the file removal must still happen after the failed flush.
  pf_.answers.emplace("-a com.apple/250.trelm -s rules", std::string("rules\n"));
  pf_.answers.emplace("-a com.apple/250.trelm -F rules", Failure("flush failed"));
  pf_.answers.emplace("-X 3", Failure("release failed"));
  ASSERT_TRUE(base::WriteFileAtomic(token_path_, "3\n"));
  auto got = FlushStale(ctx_, token_path_, pf_.runner());
  EXPECT_TRUE(got.found);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "flush failed\nrelease failed");
  EXPECT_FALSE(std::filesystem::exists(token_path_));
}

}  // namespace
}  // namespace trelm::pfreset
