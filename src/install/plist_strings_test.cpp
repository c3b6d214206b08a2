/*
 * Checks the scan that reads <string> values out of property list text, and the lookup that takes
 * the value following the program path. The inputs are whole units, fragments and cut or malformed
 * text given as literals, so no file is touched. Most checks sit in tables whose row name is
 * printed on a mismatch. Malformed input is expected to give a shorter result, not an error.
 */
#include "install/plist_strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/guardian_unit.h"

namespace trelm::install {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The Label value comes before the program arguments, so the scan meets another <string> first and
// has to pass over it. Callers give complete <string> lines, since the text is inserted unescaped.
std::string legacyUnit(std::string_view arguments) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
             "  <key>Label</key>\n  <string>com.orvane.trelm</string>\n"
             "  <key>ProgramArguments</key>\n  <array>\n") +
         std::string(arguments) + "  </array>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n";
}

TEST(LaunchdExecStartCmdTest, TheFirstArgumentAfterTheProgramOnThePath) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The program path is compared after decoding: &#x74; is "t", so that row still matches. A cut
  // inside the tag "<str" yields no further value, while a cut inside character data keeps what
  // was read, here "ru".
  const Case cases[] = {
      {"run", legacyUnit("    <string>/usr/local/bin/trelm</string>\n    <string>run</string>\n"),
       "run"},
      {"without the program", legacyUnit("    <string>/opt/trelm</string>\n    <string>run</string>\n"),
       ""},
      {"the program last", legacyUnit("    <string>/usr/local/bin/trelm</string>\n"), ""},
      {"entities decoded",
       legacyUnit("    <string>/usr/local/bin/&#x74;relm</string>\n    <string>a&amp;b</string>\n"),
       "a&b"},
      {"cut short after the program",
       "<plist><array><string>/usr/local/bin/trelm</string>\n    <str", ""},
      {"cut short inside the argument",
       "<plist><array><string>/usr/local/bin/trelm</string><string>ru", "ru"},
      {"the Guardian's own unit", GuardianPlistText("/usr/local/bin/trelm", "/etc/c.yaml"),
       "guardian"},
  };
  for (const auto& c : cases) EXPECT_EQ(launchdExecStartCmd(c.text), c.want) << c.name;
}

// The quoted ">" in x='>' must not end the tag. A comment splits one element into two values, "th"
// and "ree", and empty elements add none.
TEST(PlistStringValuesTest, CollectsOnlyCharacterDataInsideStringElements) {
  EXPECT_THAT(plistStringValues("<a x='>' y=\"1\"><string>one</string> loose <key>k</key>"
                                "<string><![CDATA[<two>]]></string><string/><string></string>"
                                "<string>th<!-- c -->ree</string></a>"),
              ElementsAre("one", "<two>", "th", "ree"));
  // Another element inside a string stops the collecting until the next <string>.
  EXPECT_THAT(plistStringValues("<string>a<b>c</b>d</string><string>e</string>"),
              ElementsAre("a", "e"));
}

TEST(PlistStringValuesTest, AMalformedTokenEndsTheScanWithWhatWasCollected) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  // The later <string> in a row shows that the scan does not resume after the bad token. U+D800 is
  // a surrogate, which XML does not allow as a character.
  const Case cases[] = {
      {"unknown entity", "<string>a</string><string>&bogus;</string><string>c</string>", {"a"}},
      // The text before a bad end tag was already read.
      {"mismatched end", "<string>a</string><array><string>b</key><string>c</string>", {"a", "b"}},
      {"unquoted attribute", "<string>a</string><x y=1><string>b</string>", {"a"}},
      {"unclosed comment", "<string>a</string><!-- <string>b</string>", {"a"}},
      {"unclosed directive", "<string>a</string><!DOCTYPE x \"<string>b</string>", {"a"}},
      {"empty name", "<string>a</string>< string>b</string>", {"a"}},
      {"surrogate reference", "<string>a</string><string>&#xD800;</string>", {"a"}},
      {"stray end", "</string><string>a</string>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plistStringValues(c.text), c.want) << c.name;
}

TEST(PlistStringValuesTest, DeepNestingIsCutAtItsBound) {
  // The value sits below 100000 open elements, past the bound, so it is never collected. In the
  // second text the first "<" is followed by another instead of a name.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<a>";
  text += "<string>deep</string>";
  EXPECT_THAT(plistStringValues(text), IsEmpty());
  EXPECT_THAT(plistStringValues(std::string(200, '<') + "string>x"), IsEmpty());
}

}  // namespace
}  // namespace trelm::install
