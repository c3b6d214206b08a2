/*
 * Checks the progress line, the choice of text after a failed switch, and the quoting of the
 * forced turn-off script. Table texts are compared in full under an English scope, so a change of
 * wording has to be made here as well. Script cases follow awkward paths through both quoting
 * layers, and the last test calls the two quoting helpers directly.
 */
#include "core/state/toggle_text.h"

#include <gtest/gtest.h>

#include "core/state/language_scope.h"
#include "core/state/shell_script.h"

namespace trelm::menu {
namespace {

TEST(ToggleProgressText, VerbAndSeconds) {
  LanguageScope english(MenuLanguage::english);
  EXPECT_EQ(toggleProgressText(ToggleAction::turnOn, 7), "Connecting… 7s");
  EXPECT_EQ(toggleProgressText(ToggleAction::turnOff, -3), "Disconnecting… 0s");
  // The Chinese pattern brings its own unit, so "7s" turns into "7 秒" along with the verb.
  LanguageScope chinese(MenuLanguage::simplifiedChinese);
  EXPECT_EQ(toggleProgressText(ToggleAction::turnOn, 7), "正在连接… 7 秒");
}

TEST(ToggleResultText, Table) {
  LanguageScope english(MenuLanguage::english);
  using enum ToggleEscapeOutcome;
  // With no servers filled in, the start-failure hint speaks of "your server".
  const CoreStartFailureServers none;
  struct Case {
    std::optional<std::string> code, description;
    ToggleEscapeOutcome escape;
    // None means that there is nothing to tell the user.
    std::optional<std::string> want;
  };
  const std::string unreachable =
      "trelm could not start: trelm cannot reach your server — no TCP connection was "
      "established to that address.";
  // An empty code behaves like a missing one. For guardian_busy the hint hides the description,
  // and a successful escape hides both the code and the description. A failed escape puts the
  // usual message in front, or a general sentence when neither code nor description gives one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, notAttempted, std::nullopt},
      {"", std::nullopt, notAttempted, std::nullopt},
      {std::nullopt, "Guardian connection failed (61).", notAttempted,
       "Guardian connection failed (61)."},
      {"guardian_busy", "ignored", notAttempted,
       "Guardian is still handling the previous request — retry shortly"},
      {"dns_takeover_failed", std::nullopt, notAttempted, "Failure code dns_takeover_failed"},
      {"core_ownership_uncertain", std::nullopt, notAttempted,
       "trelm re-checks this on every attempt and still cannot rule out a second trelm Core "
       "running. Quit any sudo trelm run you have open, then try again (or trelm down, then "
       "trelm up). /var/log/trelm-guard.err.log names the process it found."},
      {"recovery_incomplete", std::nullopt, notAttempted,
       "Run sudo trelm down in Terminal instead of this toggle: it forces a teardown when "
       "Guardian refuses to stop. Then run trelm up."},
      {"core_tunnel_unreachable", "Guardian request failed (500).", succeeded,
       "Guardian could not turn trelm off; completed by forced teardown via sudo trelm down"},
      {std::nullopt, std::nullopt, failed,
       "Turning trelm off through Guardian failed; sudo trelm down did not complete either — "
       "run sudo trelm down in Terminal yourself"},
      {"guardian_busy", std::nullopt, failed,
       "Guardian is still handling the previous request — retry shortly; sudo trelm down did "
       "not complete either — run sudo trelm down in Terminal yourself"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toggleResultText(c.code, c.description, none, c.escape), c.want)
        << c.code.value_or("<none>");
  }
  // The start-failure hint wins over a transport description.
  const auto hint = toggleResultText("core_tunnel_unreachable", "Guardian request failed (500).",
                                     none, notAttempted);
  // Stops the test here when there is no hint, before the next line dereferences it.
  ASSERT_TRUE(hint);
  // Only the beginning is compared, so whatever advice follows it can change freely.
  EXPECT_TRUE(hint->starts_with(unreachable)) << *hint;
}

// For a'b the shell layer closes the quote, adds an escaped quote and opens it again, giving
// 'a'\''b'; the AppleScript layer then doubles the backslash. A double quote means nothing inside
// shell single quotes and is escaped only for AppleScript. $(id) and the backticks pass through
// unchanged because single quotes keep the shell from expanding them.
TEST(PrivilegedTurnOffScript, QuotedThenEscaped) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/usr/local/bin/trelm",
       R"(do shell script "'/usr/local/bin/trelm' down" with administrator privileges)"},
      {"/tmp/a'b", R"(do shell script "'/tmp/a'\\''b' down" with administrator privileges)"},
      {"/tmp/a\"b", R"(do shell script "'/tmp/a\"b' down" with administrator privileges)"},
      {"/tmp/a\\b", R"(do shell script "'/tmp/a\\b' down" with administrator privileges)"},
      {"/tmp/$(id) `id`;x", R"(do shell script "'/tmp/$(id) `id`;x' down" with administrator privileges)"},
  };
  for (const auto& c : cases) {
    const auto script = privilegedTurnOffScript(c.path);
    ASSERT_TRUE(script) << c.path;
    EXPECT_EQ(*script, c.want);
  }
}

TEST(PrivilegedTurnOffScript, RefusesLineBreaksAndNul) {
  // The third path needs its explicit length of 8, six characters before the NUL, the NUL and the
  // b; without it the string would end at the NUL.
  for (const std::string& path : {std::string("/tmp/a\nb"), std::string("/tmp/a\rb"),
                                 std::string("/tmp/a\0b", 8)}) {
    const auto script = privilegedTurnOffScript(path);
    ASSERT_FALSE(script);
    // The error is still recognized although privilegedTurnOffScript wrapped it.
    EXPECT_TRUE(base::Is(script.error(), ErrUnsafeScriptValue)) << script.error().message();
  }
}

// An empty value becomes a pair of quotes, so it still counts as one argument. In the last check
// the backslash and the quote are each escaped, which turns two characters into four.
TEST(ShellQuoted, OneWordAlways) {
  EXPECT_EQ(shellQuoted(""), "''");
  EXPECT_EQ(shellQuoted("''"), R"(''\'''\''')");
  EXPECT_EQ(appleScriptEscaped(R"(a\"b)"), R"(a\\\"b)");
}

}  // namespace
}  // namespace trelm::menu
