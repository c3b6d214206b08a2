#include "cli/shared/terminal_text.h"

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

// What a terminal would obey shows as an escape; what it would only print stays as it is.
TEST(TerminalSafe, EscapesControlCharactersAndBrokenUTF8Only) {
  struct Case {
    std::string label, in, want;
  };
  const std::vector<Case> cases{
      {"plain text", "ip=198.51.100.7 loc=NL", "ip=198.51.100.7 loc=NL"},
      {"C0: an escape sequence", "N\x1b[31mL", "N\\x1b[31mL"},
      {"C0: line ends and tabs", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"C0: NUL and BEL", std::string("a\0b\x07", 4), "a\\x00b\\a"},
      {"DEL", "a\x7f" "b", "a\\x7fb"},
      {"C1: the one-byte CSI", "a\u009b2J", "a\\u009b2J"},
      {"C1: the first and the last", "\u0080\u009f", "\\u0080\\u009f"},
      {"bytes that are not UTF-8", "a\xff\xc3", "a\\xff\\xc3"},
      {"printable non-ASCII stays", "中文 — \u00a0é", "中文 — \u00a0é"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafe(c.in), c.want) << c.label;
}

}  // namespace
}  // namespace trelm::cli
