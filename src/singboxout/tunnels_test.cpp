/*
 * Tests the sing-box tunnels at three levels: construction alone, a started tunnel from
 * supervision to cleanup, and the factories called directly. Shell scripts stand in for sing-box
 * and report what they were given, through a FIFO or standard error, so no real proxy is needed.
 * Expected files are not spelled out but computed with `TrojanDocument` from the same link,
 * address and user, which makes these tests about wiring and file handling, not about the
 * document's content.
 */
#include "singboxout/tunnels.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "singboxout/config.h"

namespace trelm::singboxout {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The password in this link is repeated literally in the fixture's script and in the checks that
// it never shows up in logs or errors. Change them together, or the redaction checks would pass
// without testing anything.
const std::string kTrojan = "trojan://pa55word-42@tj.example.org:443?sni=front.example";
const socks5::Credentials kUser{"user-1", "secret-1"};

struct KindCase {
  std::string kind;
  Constructor construct;
  std::string link;
};

// The order matters: the test of unparsable links pairs its messages with these entries by index.
const KindCase kKinds[] = {
    {"reality", &NewReality,
     "vless://id@example.com:443?security=reality&pbk=key&sid=ab&sni=www.apple.com"},
    {"hysteria2", &NewHysteria2, "hy2://pw@hy.example.net:8443"},
    {"trojan", &NewTrojan, kTrojan},
    {"shadowsocks", &NewShadowsocks, "ss://YWVzLTI1Ni1nY206cHc=@ss.example.com:8388"},
    {"vmess", &NewVmess,
     "vmess://eyJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOjQ0MywiaWQiOiJ1dWlkIn0="},
};

// The executable does not exist, so a constructor that tried to start it could not pass unnoticed.
TEST(ConstructorTest, ReturnsAnUnstartedTunnelWithoutWritingTheFile) {
  base::TempDir dir;
  std::vector<socks5::Credentials> users;
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.kind);
    const std::string conf = dir.Join(k.kind + ".json");
    auto tunnel = k.construct("/nonexistent/sing-box", k.link, "1.1.1.1:443", conf,
                              "127.0.0.1:8080");
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    // The pattern demands a first digit of 1 to 9, which rules out port 0, that is, an address
    // whose port was never chosen.
    EXPECT_THAT((*tunnel)->SocksAddr(), MatchesRegex("127\\.0\\.0\\.1:[1-9][0-9]*"));
    EXPECT_EQ((*tunnel)->HTTPAddr(), "127.0.0.1:8080");
    // Every tunnel's inbound gets a user of its own.
    ASSERT_TRUE((*tunnel)->SocksAuth());
    // `users` grows over the loop, so each tunnel's user is compared with those of all the kinds
    // before it.
    EXPECT_THAT(users, Not(::testing::Contains(*(*tunnel)->SocksAuth())));
    users.push_back(*(*tunnel)->SocksAuth());
    EXPECT_FALSE((*tunnel)->Healthy());
    EXPECT_FALSE(std::filesystem::exists(conf));
    (*tunnel)->Discard();
  }
}

TEST(ConstructorTest, AnUnparsableLinkFailsWithTheParsersMessage) {
  base::TempDir dir;
  // A well-formed link of a scheme that none of the five parsers accepts. Message i belongs to
  // kKinds[i].
  const std::string other = "brook://server?server=1.2.3.4%3A9999";
  const std::string messages[] = {"不是 vless:// 链接", "不是 hysteria2:// / hy2:// 链接",
                                  "不是 trojan:// 链接", "不是 ss:// 链接", "不是 vmess:// 链接"};
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    SCOPED_TRACE(kKinds[i].kind);
    const std::string conf = dir.Join(kKinds[i].kind + ".json");
    auto tunnel = kKinds[i].construct("/nonexistent/sing-box", other, "1.1.1.1:443", conf, "");
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().message(), messages[i]);
    EXPECT_FALSE(std::filesystem::exists(conf));
  }
}

// What a child writes into a FIFO, waited for at most `limit_ms`; empty when nothing came.
std::string ReadFifo(const std::string& path, int limit_ms) {
  // Without O_NONBLOCK, opening a FIFO for reading would block until a writer appears, and the
  // time limit below would never apply. The child's own open for writing waits until this side is
  // open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "";
  std::string text;
  pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
  // A result of 1 means the FIFO is ready and 0 means the limit ran out; in the latter case the
  // text stays empty and the caller's comparison fails instead of hanging.
  if (::poll(&waiting, 1, limit_ms) == 1) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The whole road: the tunnel's own supervision calls the constructor's factory with the
// tunnel's SOCKS address, and the child finds its owner-only file in place.
TEST(ConstructorTest, StartedTunnelWritesItsFileBeforeTheChildRuns) {
  base::TempDir dir;
  const std::string fifo = dir.Join("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string singbox = dir.Join("sing-box");
  // The child is run as "run -c <conf>", so $3 is the configuration path, and `stat -c %a` prints
  // its mode in octal. `exec` then replaces the shell with sleep, which keeps the same process
  // alive as the tunnel's child while the test looks at the file.
  ASSERT_TRUE(base::WriteFileAtomic(singbox, "#!/bin/sh\n"
                                             "stat -c %a \"$3\" > " + fifo + "\n"
                                             "exec sleep 60\n"));
  ASSERT_EQ(chmod(singbox.c_str(), 0755), 0);
  const std::string conf = dir.Join("singbox-main.json");

  auto tunnel = NewTrojan(singbox, kTrojan, "127.0.0.1:9", conf, "");
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  (*tunnel)->CleanupFileOnStop(conf);
  (*tunnel)->Start();
  // Also the synchronisation point: once the child has reported, the factory has finished writing,
  // so the file can be read below without a race.
  EXPECT_EQ(ReadFifo(fifo, 10'000), "600\n");
  // The inbound takes only the tunnel's own user.
  ASSERT_TRUE((*tunnel)->SocksAuth());
  // The port and the user are random, so the expected document has to be built from what the
  // tunnel reports about itself.
  const auto expected = TrojanDocument(kTrojan, (*tunnel)->SocksAddr(), "", (*tunnel)->SocksAuth());
  ASSERT_TRUE(expected);
  EXPECT_EQ(base::ReadFile(conf).value_or(""), *expected);
  (*tunnel)->Stop();
  // The file goes away on Stop because it was registered with CleanupFileOnStop before the start.
  EXPECT_FALSE(std::filesystem::exists(conf));
}

// Calls factories directly, without a tunnel around them, so one call is exactly one run and its
// runner can be examined.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sing-box that reports its arguments, the mode of its configuration file and
    // the password it found there on standard error, then exits.
    ASSERT_TRUE(base::WriteFileAtomic(singbox_,
                                      "#!/bin/sh\n"
                                      "echo \"args: $*\" >&2\n"
                                      "echo \"mode: $(stat -c %a \"$3\")\" >&2\n"
                                      "echo 'auth: password pa55word-42 refused' >&2\n"));
    ASSERT_EQ(chmod(singbox_.c_str(), 0755), 0);
  }

  // Must stay the first member: the initialisers of the two paths below use it, and members are
  // initialised in declaration order.
  base::TempDir dir_;
  const std::string singbox_ = dir_.Join("sing-box");
  const std::string conf_ = dir_.Join("singbox-main.json");
};

TEST_F(FactoryTest, WritesTheDocumentAndRunsSingboxOnIt) {
  base::LogCapture capture;
  auto factory = detail::trojanFactory(singbox_, kTrojan, conf_, "127.0.0.1:8080", kUser);
  auto runner = factory("127.0.0.1:1080");
  ASSERT_TRUE(runner) << runner.error().message();
  // The script ends by itself, so waiting here means its output is complete before the lines are
  // compared.
  EXPECT_TRUE((*runner)->Wait());

  const auto expected = TrojanDocument(kTrojan, "127.0.0.1:1080", "127.0.0.1:8080", kUser);
  ASSERT_TRUE(expected);
  EXPECT_EQ(base::ReadFile(conf_).value(), *expected);
  // The script prints the password in clear; the placeholder in the third line shows that
  // redaction already applies to the lines kept by the runner, not just to the log.
  EXPECT_THAT((*runner)->RecentStderr(),
              ElementsAre("args: run -c " + conf_, "mode: 600",
                          "auth: password <redacted> refused"));
  EXPECT_THAT(capture.Messages(), ElementsAre(StartsWith("singbox: args: run -c "),
                                              "singbox: mode: 600",
                                              "singbox: auth: password <redacted> refused"));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("pa55word-42")));
}

TEST_F(FactoryTest, EveryRunRestoresTheFile) {
  base::LogCapture capture;
  auto factory = detail::trojanFactory(singbox_, kTrojan, conf_, "", kUser);
  ASSERT_TRUE(factory("127.0.0.1:1080").value()->Wait());
  const std::string first = base::ReadFile(conf_).value();
  // Spoils both content and mode, so the second run has to bring back the two of them, not merely
  // find a file in place.
  ASSERT_TRUE(base::WriteFileAtomic(conf_, "damaged", {.mode = 0644}));
  ASSERT_TRUE(factory("127.0.0.1:1080").value()->Wait());
  EXPECT_EQ(base::ReadFile(conf_).value(), first);
  struct stat st {};
  ASSERT_EQ(::stat(conf_.c_str(), &st), 0);
  // The mask removes the file-type bits: a regular file's 0100600 becomes 0600, while set-user-ID
  // and similar bits would still show.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FactoryTest, Failures) {
  // The cases fail one step later each time: parsing the link, building the document, writing into
  // a directory that does not exist, starting the child. Only the last gets past the write, so
  // only there is the file left behind.
  const struct {
    std::string name;
    tunnel::RunnerFactory factory;
    std::string socks_addr;
    std::string message_start;
    bool file_written;
  } cases[] = {
      {"unparsable link", detail::trojanFactory(singbox_, "trojan://@h:1", conf_, "", kUser),
       "127.0.0.1:1080", "trojan 链接缺 password", false},
      {"bad SOCKS address", detail::trojanFactory(singbox_, kTrojan, conf_, "", kUser), "127.0.0.1",
       "拆分 socks 地址 ", false},
      {"unwritable file",
       detail::trojanFactory(singbox_, kTrojan, dir_.Join("missing/c.json"), "", kUser),
       "127.0.0.1:1080", "写 sing-box 配置: ", false},
      {"missing executable", detail::trojanFactory("/nonexistent/sing-box", kTrojan, conf_, "", kUser),
       "127.0.0.1:1080", "启动 sing-box: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case may have left, so that the existence check speaks for this case
    // alone. Removing an absent file is not an error.
    std::filesystem::remove(conf_);
    auto runner = c.factory(c.socks_addr);
    ASSERT_FALSE(runner);
    EXPECT_THAT(runner.error().message(), StartsWith(c.message_start));
    EXPECT_THAT(runner.error().message(), Not(HasSubstr("pa55word-42")));
    EXPECT_EQ(std::filesystem::exists(conf_), c.file_written);
  }
}

}  // namespace
}  // namespace trelm::singboxout
