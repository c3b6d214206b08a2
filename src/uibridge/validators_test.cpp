// The checks on texts that reach a command line, an SSH target, a bundle path or a query.
#include "uibridge/validators.h"

#include <gtest/gtest.h>

namespace trelm::uibridge {
namespace {

// Spaces are fine inside an argument, even the no-break space. U+0085 and U+009F are refused
// although each takes two bytes in UTF-8, which shows that the check decodes before it compares.
TEST(ValidatorsTest, Arguments) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"Ana", true},
           {"Ana Lima", true},
           {"Zoë-2", true},
           {"a-", true},
           {"\xff", true},  // a stray byte is no control character
           {"", false},
           {"-rf", false},
           {"a\nb", false},
           {"a\tb", false},
           {std::string("a\0b", 3), false},
           {"a\x7f", false},
           {"a\u0085", false},
           {"a\u009f", false},
           {"a\u00a0", true},
       }) {
    EXPECT_EQ(argumentOK(c.text), c.ok) << c.text;
  }
}

// Unlike arguments, a target may hold no space of any kind: the plain space, U+00A0, U+3000 and
// U+2003 are each tried. The limit is tried at 255 and 256 code points.
TEST(ValidatorsTest, SSHTargets) {
  struct Case {
    std::string target;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"203.0.113.7", true},
           {"root@host.example:2222", true},
           {std::string(255, 'h'), true},
           {std::string(254, 'h') + "é", true},  // code points, not bytes
           {std::string(256, 'h'), false},
           {"", false},
           {"-oProxyCommand=x", false},
           {"root@host example", false},
           {"host\u00a0", false},
           {"host\u3000", false},
           {"host\u2003", false},
           {"host\x01", false},
       }) {
    EXPECT_EQ(sshTargetOK(c.target), c.ok) << c.target;
  }
}

TEST(ValidatorsTest, BundlePaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  // One slash, 4091 letters and four characters of suffix make 4096, the longest path allowed; the
  // refused row below has one letter more.
  const std::string deep = "/" + std::string(4091, 'a') + ".app";  // 4096 bytes
  for (const Case& c : std::vector<Case>{
           {"/Applications/trelm.app", true},
           {"/Applications/My Apps/trelm.app/", true},
           {deep, true},
           {"/" + std::string(4092, 'a') + ".app", false},
           {"Applications/trelm.app", false},
           {"/Applications/trelm.APP", false},
           {"/Applications/trelm.app/Contents", false},
           {"/Applications/trelm.app//", false},
           {"/Applications/trelm\n.app", false},
           {"", false},
       }) {
    // The label is cut to 60 bytes so that a failure on a long path stays readable.
    EXPECT_EQ(bundlePathOK(c.path), c.ok) << c.path.substr(0, 60);
  }
}

TEST(ValidatorsTest, ExplainTargetsAreEscapedByteByByte) {
  EXPECT_EQ(explainQueryValue("[2001:db8::1]:443"), "[2001:db8::1]:443");
  EXPECT_EQ(explainQueryValue("a.b-c_d"), "a.b-c_d");
  // "ü" is two bytes in UTF-8, C3 and BC, and so becomes two escapes.
  EXPECT_EQ(explainQueryValue("a b/ü"), "a%20b%2F%C3%BC");
  EXPECT_EQ(explainQueryValue("?&=+%#~"), "%3F%26%3D%2B%25%23%7E");
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(explainQueryValue(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(explainQueryValue(""), "");
}

}  // namespace
}  // namespace trelm::uibridge
