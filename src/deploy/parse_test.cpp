/*
 * Feeds the readers of the host's output with sample texts, mostly from tables that pair an input
 * with the expected value or refusal. The link reader is also run on the golden files of the
 * server host's installer, so the two sides cannot drift apart unnoticed. The last test covers
 * Classify, which maps the text of a failure to a short code. Apart from those golden files, the
 * tests need nothing outside the test program.
 */
#include "deploy/parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/classify.h"
#include "trelm_test_paths.h"
#include "trelmlink/code.h"

namespace trelm::deploy {
namespace {

TEST(ParseSurveyTest, ReadsTheTypeAndEachHolderOnce) {
  // The fourth case mixes in what must be ignored: empty names between commas, a line without '=',
  // and an unknown key. The fifth has no "existing" line, which must read the same as an empty
  // one.
  const struct {
    const char* output;
    std::string existing;
    std::vector<std::string> holders;
  } cases[] = {
      {"existing=\ntcp=\nudp=\n", "", {}},
      {"existing=reality\ntcp=nginx,sshd\nudp=sshd, dnsmasq\n", "reality", {"nginx", "sshd", "dnsmasq"}},
      {"  existing= \"hysteria2\" \n", "hysteria2", {}},
      {"existing='unknown'\ntcp=,,\nnoise\nother=x", "unknown", {}},
      {"tcp=caddy", "", {"caddy"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const Survey survey = ParseSurvey(c.output);
    EXPECT_EQ(survey.Existing, c.existing) << c.output;
    EXPECT_EQ(survey.PortHolders, c.holders) << c.output;
  }
}

TEST(NeedsSudoTest, RootOrAnyOtherUid) {
  const struct {
    const char* id;
    // No value means that an error is expected, with the text in `error`.
    std::optional<bool> sudo;
    const char* error;
  } cases[] = {
      {"0", false, ""},
      {" 0\n", false, ""},
      {"1000", true, ""},
      {"00", true, ""},
      {"", std::nullopt, "the remote host reported no uid (id -u printed nothing)"},
      {"1a", std::nullopt, "the remote id -u did not print something that looks like a uid: \"1a\""},
      {"-1", std::nullopt, "the remote id -u did not print something that looks like a uid: \"-1\""},
  };
  for (const auto& c : cases) {
    auto got = NeedsSudo(c.id);
    if (c.sudo) {
      ASSERT_TRUE(got.has_value()) << c.id;
      EXPECT_EQ(*got, *c.sudo) << c.id;
    } else {
      ASSERT_FALSE(got.has_value()) << c.id;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ArchFromUnameTest, OnlyTheTwoShippedProcessors) {
  const struct {
    const char* uname;
    // Null when the name must be refused. "X86_64" is among those, because the comparison respects
    // case.
    const char* arch;
  } cases[] = {{"x86_64\n", "amd64"}, {"amd64", "amd64"}, {"aarch64", "arm64"}, {" arm64 ", "arm64"},
               {"mips", nullptr},     {"", nullptr},        {"X86_64", nullptr}};
  for (const auto& c : cases) {
    auto got = ArchFromUname(c.uname);
    if (c.arch) {
      ASSERT_TRUE(got.has_value()) << c.uname;
      EXPECT_EQ(*got, c.arch);
    } else {
      ASSERT_FALSE(got.has_value()) << c.uname;
    }
  }
  // Holds the whole message, including the quoted machine name, which is what tells the user why
  // the host cannot be used.
  EXPECT_EQ(ArchFromUname("mips").error().message(),
            "the remote architecture was not recognized (uname -m says \"mips\"); trelm only ships linux/amd64 and "
            "linux/arm64");
}

TEST(ClientLinksFromInstallOutputTest, FindsTheMainAndTheUDPLink) {
  const struct {
    const char* what;
    std::string output;
    std::string main;
    std::string udp;
  } cases[] = {
      {"a setup line with quotes",
       "Next:\n  sudo trelm setup --udp 'trelm://udp-link' \"trelm://main-link\"\n", "trelm://main-link",
       "trelm://udp-link"},
      {"backticks and a later pair", "`trelm://a` --udp trelm://b --udp trelm://c", "trelm://a", "trelm://c"},
      {"--udp before something else", "--udp nope trelm://a", "trelm://a", ""},
      {"the first main link", "trelm://one trelm://two", "trelm://one", ""},
  };
  for (const auto& c : cases) {
    auto got = ClientLinksFromInstallOutput(c.output);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->Main, c.main) << c.what;
    EXPECT_EQ(got->UDP, c.udp) << c.what;
  }
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The server host's install output, from the golden files its own install test holds it to:
// the links it prints are found, and an output without one is refused with what it said.
TEST(ClientLinksFromInstallOutputTest, TheServerHostsInstallOutput) {
  const std::string main = trelmlink::Encode("vless://5d7f3c2a-0b1e-4f6a-9c8d-7e6f5a4b3c2d@203.0.113.9:443?security=reality");
  const std::string udp = trelmlink::Encode("hysteria2://p%2Bw@203.0.113.9:443?insecure=1&sni=www.example.com");
  // Remembers which golden files were read. Without the check at the end, an empty folder would
  // let this test pass with nothing tested.
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TRELM_SOURCE_DIR) +
                                                               "/src/serverhost/testdata/install")) {
    // Only the recorded standard output matters, since that is what the links are read from.
    if (entry.path().extension() != ".stdout") continue;
    const std::string name = entry.path().stem().string();
    // Adds the file's name to any failure below, as the assertions themselves do not mention it.
    SCOPED_TRACE(name);
    seen.insert(name);
    const std::string golden = *base::ReadFile(entry.path().string());
    // The golden files hold placeholders instead of links; filling them in gives the text a real
    // installation would print.
    const std::string printed = replaceAll(replaceAll(golden, "{MAIN}", main), "{UDP}", udp);
    auto got = ClientLinksFromInstallOutput(printed);
    // A golden file without {MAIN} shows an installation that prints no client link, so the reader
    // must refuse it and repeat the trimmed output in its error.
    if (golden.find("{MAIN}") == std::string::npos) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                "the remote host did not produce a trelm:// client link; what it said was:\n" +
                    std::string(base::TrimSpace(printed)));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Main, main);
    // The UDP link is expected exactly when the golden file has a place for it, and must otherwise
    // be empty.
    EXPECT_EQ(got->UDP, golden.find("{UDP}") == std::string::npos ? "" : udp);
  }
  // Both kinds are among the files: two lanes, one lane, and none.
  for (const char* name : {"reality-udp", "reality-tcp-only", "brook"}) EXPECT_TRUE(seen.contains(name)) << name;
}

TEST(ParseKeptPortTest, OnlyAPortNumber) {
  const struct {
    // The edges of the range are 1 and 65535. "65536" has an allowed length but is too large,
    // while "0000443" would be 443 as a number and is refused for having seven digits.
    const char* output;
    int port;  // 0: refused
  } cases[] = {{"8443\n", 8443}, {"1", 1}, {"65535", 65535}, {"0", 0}, {"65536", 0},
               {"", 0},         {"44a3", 0}, {"-1", 0},     {"0000443", 0}};
  for (const auto& c : cases) {
    auto port = ParseKeptPort(c.output);
    if (c.port == 0) {
      ASSERT_FALSE(port.has_value()) << c.output;
      // Only the start of the message is compared; what follows is the quoted output, which
      // differs from case to case.
      EXPECT_TRUE(port.error().message().starts_with("its port could not be read from /etc/trelm/server.yaml (")) << c.output;
    } else {
      ASSERT_TRUE(port.has_value()) << c.output;
      EXPECT_EQ(*port, c.port) << c.output;
    }
  }
}

TEST(ParsePrivateDirTest, OnlyAFolderMadeFromOurTemplate) {
  // A refusal turns into an empty string here, so it shows up as a failed comparison.
  EXPECT_EQ(ParsePrivateDir("/tmp/trelm.deploy.Ab12xY\n").value_or(""), "/tmp/trelm.deploy.Ab12xY");
  // In turn: nothing printed, the prefix with no random part, another name, a path that climbs out
  // of the folder, a blank, and a quote.
  for (const char* bad : {"", "/tmp/trelm.deploy.", "/tmp/other.Ab12", "/tmp/trelm.deploy.a/../../etc",
                          "/tmp/trelm.deploy.a b", "/tmp/trelm.deploy.a'b"}) {
    EXPECT_FALSE(ParsePrivateDir(bad).has_value()) << bad;
  }
}

TEST(ShouldFallBackToLocalUploadTest, EveryFailureButAChecksumMismatch) {
  EXPECT_FALSE(ShouldFallBackToLocalUpload(nullptr));
  // The capitals check that the words are found whatever their case.
  const base::Error mismatch("exit status 1: trelm: Checksum Mismatch");
  const base::Error other("curl: (6) Could not resolve host");
  EXPECT_FALSE(ShouldFallBackToLocalUpload(&mismatch));
  EXPECT_TRUE(ShouldFallBackToLocalUpload(&other));
}

TEST(ClassifyTest, FirstMatchingRowWins) {
  // Several texts could fit more than one row, so order matters: "Permission denied, then
  // Connection reset by peer" must give auth_failed although its second half alone means
  // unreachable. Text that fits no row, the empty one included, gives install_failed.
  const struct {
    const char* text;
    const char* code;
  } cases[] = {
      {"WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!", "host_key_changed"},
      {"Host key verification failed.", "host_key_changed"},
      {"WARNING: Your password has expired.", "password_change_required"},
      {"Password change required but no TTY available.", "password_change_required"},
      {"You are required to change your password immediately", "password_change_required"},
      {"deployer@vps: Permission denied (publickey,password).", "auth_failed"},
      {"Received disconnect: Too many authentication failures", "auth_failed"},
      {"Unable to authenticate", "auth_failed"},
      {"ssh: connect to host 10.0.0.1 port 22: Connection timed out", "unreachable"},
      {"Connection refused", "unreachable"},
      {"No route to host", "unreachable"},
      {"ssh: Could not resolve hostname vps: Name or service not known", "unreachable"},
      {"Network is unreachable", "unreachable"},
      {"dial tcp: i/o timeout", "unreachable"},
      {"lookup vps: no such host", "unreachable"},
      {"Connection closed by 10.0.0.1 port 22", "unreachable"},
      {"read: Connection reset by peer", "unreachable"},
      {"this machine could not look up the latest release: it could not reach the release site (Get "
       "\"https://dl.example/releases/latest.txt\": Failed to connect to dl.example port 443: Couldn't connect to "
       "server)",
       "unreachable"},
      {"sudo: a password is required", "sudo_password"},
      {"sudo: a terminal is required to read the password", "sudo_password"},
      {"sudo: 1 incorrect password attempt", "sudo_password"},
      {"the remote architecture was not recognized (uname -m says \"mips\")", "unsupported_system"},
      {"sh: systemctl: command not found", "unsupported_system"},
      {"sh: 1: systemctl: not found", "unsupported_system"},
      {"the remote verification failed: trelm: checksum mismatch", "checksum"},
      {"the checksum of x does not match", "checksum"},
      {"port 443 on the server is already used by nginx; nothing was changed", "port_in_use"},
      {"/etc/trelm/server.yaml already exists (pass --force to overwrite)", "already_installed"},
      {"this server already has trelm, but its configuration could not be read", "already_installed"},
      {"Permission denied, then Connection reset by peer", "auth_failed"},
      {"the server was installed but its service is not running: nothing listens on port 443", "install_failed"},
      {"the server was kept but its service is not running: trelm-server is not active; see why on the server with: "
       "sudo trelm server logs -n 50",
       "install_failed"},
      {"the remote service did not start by itself; log in and run trelm server start once: exit status 1",
       "install_failed"},
      {"", "install_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace trelm::deploy
