// setup, probe and trelmlink given bad input on the command line: each ends with one clear
// line before anything is checked, written or run, and the configuration keeps its bytes and
// its time stamp.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "cli/setup/commands_first_run.h"
#include "cli/shared/parser.h"
#include "cli/testing/run_in_process.h"
#include "trelmlink/code.h"

namespace trelm::cli {
namespace {

// Only these three commands are put into the app, so a name outside them has no command to reach
// in these tests. The arguments start with the command's name, without a program name before it.
InProcessRun RunTrelmInProcess(std::vector<std::string> args) { return RunInProcess(AppOf({setupCommand(), probeCommand(), trelmlinkCommand()}), std::move(args)); }

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

const std::string kLink = trelmlink::Encode("ss://YWVzLTI1Ni1nY206c2VjcmV0@192.0.2.1:8388");
const std::string kOtherLink = trelmlink::Encode("trojan://pw@192.0.2.2:443");
// The two comments and the double space before the second make a load-and-save round trip visible:
// a writer that normalises YAML would change these bytes even if it kept each setting.
constexpr char kConfig[] = "# my Mac\nserver: trelm://AAAA  # main\nglobal: true\n";

// The bad links every command refuses, each with the start of its one line.
struct BadLink {
  const char* name;
  std::string link;
  // Matched as a prefix. An empty string matches whatever is logged, so the undecodable link is
  // checked only for failing with a single clean line, not for its wording.
  std::string message;
};

// The rows follow the order of the checks: empty after trimming, too long, undecodable, bad
// characters, unknown kind. The long link has 8 bytes of scheme and 1048576 of payload, hence
// 1048584 in its message. The NUL row passes its length of 12 explicitly, because a string built
// from the bare literal would stop at the NUL and lose the part under test.
std::vector<BadLink> BadLinks() {
  return {
      {"empty", "", "the link is empty"},
      {"blank", " \t ", "the link is empty"},
      {"a MiB", "trelm://" + std::string(1 << 20, 'A'), "the link is too long (1048584 bytes; at most 65536)"},
      {"undecodable", "trelm://!!!not-base64", ""},
      {"NUL", std::string("ss://a@b:1\0x", 12), "not a supported client link: it holds a control character"},
      {"line break", "ss://a@b:1\nkillswitch: false", "not a supported client link: it holds a control character"},
      {"terminal escape", "ss://a@b:1\x1b]0;pwned\x07", "not a supported client link: it holds a control character"},
      {"no known scheme", "example.com:443", "not a supported client link"},
  };
}

void ExpectOneCleanLine(const InProcessRun& ran, const std::string& starts, bool one_line = true) {
  EXPECT_EQ(ran.code, 1);
  // ASSERT leaves this helper when the log is empty or holds several lines, so front() below has
  // an element to read. It does not stop the calling test, which goes on with its next case.
  ASSERT_THAT(ran.logged, SizeIs(1));
  const std::string& line = ran.logged.front();
  EXPECT_THAT(line, StartsWith(starts));
  if (one_line) {
    EXPECT_THAT(line, Not(HasSubstr("\n")));
  }
  // The set is built with a length of 3 so that its NUL counts too. The other two are the escape
  // and bell bytes that the terminal escape link carries.
  EXPECT_EQ(line.find_first_of(std::string("\x1b\x07\0", 3)), std::string::npos) << line;
  EXPECT_THAT(ran.out, Not(HasSubstr("Checking connectivity"))) << "nothing was probed";
}

class SetupCommandLine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::WriteFileAtomic(path, kConfig, {.mode = 0600})); }
  // The inode is part of the stamp because a file replaced by a rename can have the same bytes but
  // is another file. lstat looks at the path itself, so a symbolic link put in its place would
  // show as well.
  std::tuple<ino_t, time_t, long> Stamp() const {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  void ExpectUntouched(const std::tuple<ino_t, time_t, long>& stamp) const {
    // An unreadable or missing file yields the placeholder, which differs from kConfig and so
    // fails the comparison instead of ending the test.
    EXPECT_EQ(base::ReadFile(path).value_or("<gone>"), kConfig);
    EXPECT_EQ(Stamp(), stamp) << "the configuration was rewritten";
  }

  base::TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order and this
  // initialiser calls dir.Join.
  std::string path = dir.Join("config.yaml");
};

TEST_F(SetupCommandLine, SetupRefusesBadInputInOneLineAndLeavesTheConfigurationAlone) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
    // False only for the misplaced flag, whose message puts the corrected command on a second
    // line.
    bool one_line = true;
  };
  std::vector<Case> cases;
  for (const BadLink& bad : BadLinks()) cases.push_back({bad.name, {bad.link}, bad.message});
  cases.push_back({"a flag after the link", {kLink, "--force"},
                   "--force was written after the link, so it would be silently ignored (flags must come before the "
                   "link).\nWrite it like this: sudo trelm setup --force '<value>' '<link>'",
                   false});
  cases.push_back({"two links", {kLink, kOtherLink},
                   "trelm setup takes exactly one link, but 1 extra argument(s) were given; flags, if any, must come "
                   "before the link"});
  cases.push_back({"a UDP link with a line break", {"--udp", "hysteria2://pw@h:443\nx", kLink},
                   "the --udp link is not valid: not a supported client link: it holds a control character"});
  cases.push_back({"a UDP link with an escape", {"--udp", "hysteria2://pw@h:443\x1b[2J", kLink},
                   "the --udp link is not valid: not a supported client link: it holds a control character"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since all cases share the one file that SetUp wrote; a rewrite is
    // then blamed on the case that made it.
    const auto stamp = Stamp();
    std::vector<std::string> args = {"setup", "--config", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ExpectOneCleanLine(RunTrelmInProcess(args), c.message, c.one_line);
    ExpectUntouched(stamp);
  }
}

TEST_F(SetupCommandLine, ProbeAndTrelmlinkRefuseBadLinksInOneLine) {
  for (const BadLink& bad : BadLinks()) {
    SCOPED_TRACE(bad.name);
    ExpectOneCleanLine(RunTrelmInProcess({"probe", bad.link}), bad.message);
    // trelmlink packs what it is given untrimmed: a blank or an envelope is no link to pack.
    ExpectOneCleanLine(RunTrelmInProcess({"trelmlink", "ss://a@b:1", bad.link}),
                       "unsupported link (only brook/vless/hysteria2/trojan/ss/vmess): ");
  }
}

}  // namespace
}  // namespace trelm::cli
