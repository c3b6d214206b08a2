/*
 * Checks how share names are cleaned, how a free port is found, and the exact bytes of the invite
 * and user listings. The port tests write configuration files into a temporary directory and pass
 * the listener check in as a lambda, so the expected port follows from those two sources; the cost
 * test alone probes the real machine. The view tests put a fake unit query behind the user views,
 * then compare text and JSON in full, so a changed space or key order fails here.
 */
#include "serverhost/shares.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "base/cpu_time.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/json_writer.h"
#include "serverhost/listening.h"

namespace trelm::serverhost {
namespace {

// Trimming comes before the other checks: blanks alone count as an empty name, while a blank
// inside the name is a character error.
TEST(CleanShareName, LengthAndCharacters) {
  const std::string charset_error = "a share name may only contain letters, digits, - and _";
  // Each raw name stands beside its expected error, and an empty error marks a name to accept. The
  // 48 and 49 byte names pin the limit as inclusive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(48, 'a'), ""},
      {std::string(49, 'a'), "the share name is too long"},
      {"  alice_B-9 ", ""},
      {"", "the share name must not be empty"},
      {"   ", "the share name must not be empty"},
      {"al.ice", charset_error},
      {"al ice", charset_error},
      {"andré", charset_error},
      {"../etc", charset_error},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    auto cleaned = cleanShareName(name);
    if (error.empty()) {
      ASSERT_TRUE(cleaned);
      // Comparing with the trimmed input shows that nothing but the outer white space changes;
      // letter case stays as typed.
      EXPECT_EQ(*cleaned, std::string(base::TrimSpace(name)));
    } else {
      ASSERT_FALSE(cleaned);
      EXPECT_EQ(cleaned.error().message(), error);
    }
  }
}

TEST(NextShareListen, SkipsTheMainPortShareFilesAndLiveListeners) {
  base::TempDir dir;
  const std::string main_path = dir.Join("server.yaml");
  const std::string shares = dir.Join("shares");
  ASSERT_TRUE(writeServerConfig(main_path, false, {.Type = "brook", .Listen = ":10000", .Password = "p"}));
  ASSERT_TRUE(writeServerConfig(shareFilePath(shares, "a"), false, {.Listen = ":10001", .Password = "p"}));
  // A listen address with a host part reserves its port just as a bare ":port" does.
  ASSERT_TRUE(writeServerConfig(shareFilePath(shares, "b"), false, {.Listen = "0.0.0.0:10003", .Password = "p"}));
  // Port 10002 stands in no file, so the probe is the sole reason to skip it.
  const std::set<int> live = {10002};
  const auto listening = [&](int port) { return live.contains(port); };
  // The search passes 10000 (main server), 10001 (share a), 10002 (live) and 10003 (share b),
  // which leaves 10004.
  EXPECT_EQ(*nextShareListen(shares, main_path, listening), ":10004");
  // An unreadable main configuration only adds nothing.
  EXPECT_EQ(*nextShareListen(shares, dir.Join("absent.yaml"), listening), ":10000");
}

TEST(NextShareListen, FullRangeAndBadShareFile) {
  base::TempDir dir;
  // With every port reported as taken, the search has to end in an error that names the range, not
  // in a port past 10999.
  auto none = nextShareListen(dir.path(), dir.Join("absent"), [](int) { return true; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no share port is available (10000-10999)");
  // The probe below calls every port free, yet one share file that does not parse fails the whole
  // search. This differs from an absent main configuration, which is passed over.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("x.yaml"), "listen: :1\nbad: key\n"));
  auto bad = nextShareListen(dir.path(), dir.Join("absent"), [](int) { return false; });
  ASSERT_FALSE(bad);
  // The prefix alone is compared, so the parser may reword its cause.
  EXPECT_TRUE(bad.error().message().starts_with("parsing the server config: "));
}

TEST(InviteText, WithAndWithoutNameAndUdp) {
  // A UDP link shows up twice, on its own line and as the --udp argument. The command puts both
  // links in single quotes so that a shell takes them literally.
  EXPECT_EQ(inviteText("alice", "trelm://m", "trelm://u"),
            "trelm invite: alice\n"
            "\n"
            "For the user:\n"
            "  1. Install trelm\n"
            "  2. Open the trelm menu-bar app and paste the trelm:// link below\n"
            "  3. Click Start Protection\n"
            "\n"
            "trelm:// link:\n"
            "  trelm://m\n"
            "  UDP: trelm://u\n"
            "\n"
            "From a terminal instead:\n"
            "  sudo trelm setup --udp 'trelm://u' 'trelm://m'\n"
            "  trelm up\n");
  // Without a name the title loses its colon too, and an empty UDP link drops both the UDP line
  // and the --udp option.
  EXPECT_EQ(inviteText("", "trelm://m", ""),
            "trelm invite\n"
            "\n"
            "For the user:\n"
            "  1. Install trelm\n"
            "  2. Open the trelm menu-bar app and paste the trelm:// link below\n"
            "  3. Click Start Protection\n"
            "\n"
            "trelm:// link:\n"
            "  trelm://m\n"
            "\n"
            "From a terminal instead:\n"
            "  sudo trelm setup 'trelm://m'\n"
            "  trelm up\n");
}

// The expected strings below rely on these options: two-space indentation, no HTML escapes and a
// closing newline.
std::string json(const base::json::Value& v) {
  return *base::json::Encode(v, {.indent = "  ", .escape_html = false, .trailing_newline = true});
}

TEST(UserViews, ListAndShowAsTextAndJson) {
  // Bob's unit is the one that answers "inactive". If the view asked for any other unit name, bob
  // would come out active and the checks below would fail.
  const auto state = [](std::string_view unit) {
    return unit == "trelm-share-bob.service" ? std::string("inactive") : std::string("active");
  };
  // Alice has a link but no listen address; bob leaves the type empty and is shown as brook.
  // Neither the link nor the password may appear in the outputs below.
  const std::vector<userView> users = {
      userViewFromShare({.Name = "alice", .Config = {.Type = "reality", .Link = "vless://a@h:1"}}, state),
      userViewFromShare({.Name = "bob", .Config = {.Listen = ":10001", .Password = "p"}}, state),
  };
  // An empty plan still keeps its tab, so rows and header have the same number of columns.
  EXPECT_EQ(userListText(users),
            "NAME\tTYPE\tSTATUS\tPLAN\nalice\treality\tactive\t\nbob\tbrook\tinactive\t\n");
  EXPECT_EQ(userListText({}), "No users.\n");
  // Alice has no "listen" key at all, whereas an empty plan is written as an empty string.
  EXPECT_EQ(json(usersReport(users)),
            "{\n  \"ok\": true,\n  \"secrets_redacted\": true,\n  \"users\": [\n    {\n      "
            "\"name\": \"alice\",\n      \"type\": \"reality\",\n      \"status\": \"active\",\n    "
            "  \"plan\": \"\"\n    },\n    {\n      \"name\": \"bob\",\n      \"type\": \"brook\",\n "
            "     \"listen\": \":10001\",\n      \"status\": \"inactive\",\n      \"plan\": \"\"\n   "
            " }\n  ]\n}\n");
  // No users gives an empty array, so a reader of the JSON finds the key in both cases.
  EXPECT_EQ(json(usersReport({})), "{\n  \"ok\": true,\n  \"secrets_redacted\": true,\n  \"users\": []\n}\n");
  // The Listen line appears for bob and is left out for alice, whose share has no listen address.
  EXPECT_EQ(userShowText(users[1]),
            "trelm user: bob\n  Type    brook\n  Status  inactive\n  Plan    \n  Listen  :10001\n  "
            "Invite  sudo trelm user invite bob\n");
  EXPECT_EQ(userShowText(users[0]),
            "trelm user: alice\n  Type    reality\n  Status  active\n  Plan    \n  Invite  sudo "
            "trelm user invite alice\n");
  EXPECT_EQ(json(userReport(users[0])),
            "{\n  \"ok\": true,\n  \"secrets_redacted\": true,\n  \"user\": {\n    \"name\": "
            "\"alice\",\n    \"type\": \"reality\",\n    \"status\": \"active\",\n    \"plan\": "
            "\"\"\n  }\n}\n");
}

// 500 brook shares on the host: the next port is found past all of them, asking the machine
// only about the ports no file names, well within the 2 s a share creation may spend on it.
TEST(NextShareListenCost, FiveHundredShares) {
  base::TempDir dir;
  const std::string shares = dir.Join("shares");
  ASSERT_TRUE(base::MkdirAll(shares, 0700));
  constexpr int kShares = 500;
  for (int i = 0; i < kShares; ++i) {
    // Share i takes port 10000 + i, so the files fill 10000 to 10499 without a gap.
    ASSERT_TRUE(writeServerConfig(shareFilePath(shares, fmt::format("person{}", i)), false,
                                  {.Listen = fmt::format(":{}", kFirstSharePort + i), .Password = "p"}));
  }
  int probes = 0;
  // Counts each question before passing it on to the real machine.
  const auto listening = [&](int port) {
    ++probes;
    return isListening(port);
  };
  // The result needs a value before the timed lambda assigns it; this error would show if the
  // lambda did not run.
  base::Result<std::string> next = base::Fail(base::Error("not run"));
  const auto wall_start = std::chrono::steady_clock::now();
  const auto cpu = base::CpuTimeOf([&] { next = nextShareListen(shares, dir.Join("absent.yaml"), listening); });
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, fmt::format(":{}", kFirstSharePort + kShares));
  // One probe means that ports named in files are skipped without asking the machine. It also
  // needs port 10500 to be free where the test runs, since a listener there would cause a second
  // probe.
  EXPECT_EQ(probes, 1);
  std::printf("nextShareListen over %d shares: %.3f s processor time, %.3f s wall\n", kShares,
              std::chrono::duration<double>(cpu).count(), std::chrono::duration<double>(wall).count());
  // The limit applies to processor time, which other load on the machine disturbs less than wall
  // time; the latter is just printed.
  EXPECT_LT(cpu, std::chrono::seconds(2));
}

}  // namespace
}  // namespace trelm::serverhost
