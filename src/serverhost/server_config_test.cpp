/*
 * Exercises the record functions on real files in temporary folders. The read tests write raw
 * text, so they can hold records that the writer would refuse, and compare the error messages. The
 * write, rotate and share tests go through writeServerConfig and then look at the text, the file
 * mode or the record read back.
 */
#include "serverhost/server_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"

namespace trelm::serverhost {
namespace {

std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, which can be
  // compared with the mode asked for.
  return st.st_mode & 07777;
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the record reads
};

// An unknown type is judged as brook, so shadowsocks passes with listen and password but fails
// with only a link. The unknown key fails in the decoder, before completeness is looked at.
TEST(ServerConfigRead, StrictAndCompleteByType) {
  const std::vector<ReadCase> cases = {
      {"brook", "type: brook\nlisten: :9999\npassword: pw\n", ""},
      {"no type is brook", "listen: :9999\npassword: pw\n", ""},
      {"unknown protocol with listen reads as brook", "type: shadowsocks\nlisten: :1\npassword: p\n",
       ""},
      {"unknown protocol without listen", "type: shadowsocks\nlink: vless://x@h:1\n",
       "the brook server config has no listen/password"},
      {"brook without password", "listen: :9999\n", "the brook server config has no listen/password"},
      {"reality without link", "type: reality\nsni: www.example.com\nport: 443\n",
       "the reality server config has no link"},
      {"hysteria2 without link", "type: hysteria2\nport: 443\n",
       "the hysteria2 server config has no link"},
      {"reality", "type: reality\nsni: a.example\nport: 8443\nlink: vless://u@1.2.3.4:8443\n", ""},
      {"empty file", "", "parsing the server config: end of input: the document is empty"},
      {"unknown key", "listen: :1\npassword: p\ncolour: red\n",
       "parsing the server config: unmarshal errors: line 3, column 1: field colour not found in "
       "type serverhost.serverConfig"},
  };
  base::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is overwritten for each case, so nothing from an earlier record may remain.
    const std::string path = dir.Join("server.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text));
    auto cfg = readServerConfig(path);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST(ServerConfigRead, BinaryGarbageIsAParseError) {
  base::TempDir dir;
  const std::string path = dir.Join("server.yaml");
  // The length is given because the text starts with a NUL byte, and a plain C string would be
  // empty. Four escaped bytes, the seven letters of "garbage" and \x7f make 12.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string("\x00\xff\x01\x80garbage\x7f", 12)));
  auto cfg = readServerConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("parsing the server config: "))
      << cfg.error().message();
}

TEST(ServerConfigRead, MissingFileNamesThePath) {
  auto cfg = readServerConfig("/nonexistent/server.yaml");
  ASSERT_FALSE(cfg);
  // Only the prefix is compared, as the rest is the file error's own text.
  EXPECT_TRUE(cfg.error().message().starts_with("reading the server config /nonexistent/server.yaml: "))
      << cfg.error().message();
}

TEST(ServerConfigWrite, RoundTripsEveryFieldIncludingQuotedValues) {
  base::TempDir dir;
  // The password holds ": " and " #", which plain YAML would take for a mapping and a comment, so
  // the record survives only if the writer quotes it. The link adds brackets, colons and a # with
  // no space before it.
  const serverConfig cfg{.Type = "reality",
                         .Listen = ":443",
                         .Password = "a: b #c",
                         .SNI = "www.example.com",
                         .Port = 8443,
                         .Link = "vless://u@[2001:db8::1]:8443?security=reality&sni=x#name",
                         .UDPLink = "hysteria2://pw@1.2.3.4:8443?insecure=1"};
  // The folder "sub" does not exist yet, so the write also has to create it.
  const std::string path = dir.Join("sub/server.yaml");
  ASSERT_TRUE(writeServerConfig(path, false, cfg));
  auto back = readServerConfig(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ServerConfigWrite, RefusesWithoutForceAndTightensTheModeWithIt) {
  base::TempDir dir;
  const std::string path = dir.Join("server.yaml");
  // Starts with a wider mode than the writer uses, so the test can tell a file that was left alone
  // from one that was replaced.
  ASSERT_TRUE(base::WriteFileAtomic(path, "listen: :1\npassword: old\n", {.mode = 0644}));
  const serverConfig cfg{.Listen = ":2", .Password = "new"};

  auto refused = writeServerConfig(path, false, cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "a server config already exists at " + path + " (pass --force to overwrite it)");
  // A refusal must change neither the text nor the mode.
  EXPECT_EQ(*base::ReadFile(path), "listen: :1\npassword: old\n");
  EXPECT_EQ(modeOf(path), 0644u);

  ASSERT_TRUE(writeServerConfig(path, true, cfg));
  // No type line appears because the type is empty, and ":2" comes out quoted.
  EXPECT_EQ(*base::ReadFile(path), "listen: ':2'\npassword: new\n");
  // The mode is the one the writer asks for, not the 0644 of the file it replaced.
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ServerConfigWrite, IncompleteRecordWritesNothing) {
  base::TempDir dir;
  const std::string path = dir.Join("server.yaml");
  // Force is on, so the refusal can come only from the completeness check and not from an existing
  // file.
  auto written = writeServerConfig(path, true, serverConfig{.Type = "reality"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "the reality server config has no link");
  struct stat st {};
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(ServerConfigRotate, ReplacesThePasswordOnly) {
  base::TempDir dir;
  const std::string path = dir.Join("server.yaml");
  ASSERT_TRUE(writeServerConfig(path, false, {.Type = "brook", .Listen = ":9999", .Password = "a"}));
  // Refused before the file is read, so the rotation that follows still starts from password "a".
  EXPECT_EQ(rotateServerConfig(path, "").error().message(), "password must not be empty");
  auto rotated = rotateServerConfig(path, "b");
  ASSERT_TRUE(rotated);
  // Comparing the whole record read from disk shows that type and listen came through the rotation
  // unchanged.
  EXPECT_EQ(*readServerConfig(path), (serverConfig{.Type = "brook", .Listen = ":9999", .Password = "b"}));
}

TEST(ServerConfigShares, SortedYamlFilesOnlyAndTheFirstBadFileFails) {
  base::TempDir dir;
  EXPECT_TRUE(readShares(dir.Join("missing"))->empty());
  // Created out of order and in mixed case, so the result cannot be sorted by accident.
  for (const char* name : {"bob", "Zed", "al", "alice"}) {
    ASSERT_TRUE(writeServerConfig(shareFilePath(dir.path(), name), false,
                                  {.Listen = ":10000", .Password = name}));
  }
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("notes.txt"), "not a share"));
  // A folder with the right suffix: the name test alone would let it in, and reading it as a
  // record would fail the call.
  ASSERT_TRUE(base::MkdirAll(dir.Join("old.yaml"), 0755));
  auto shares = readShares(dir.path());
  ASSERT_TRUE(shares) << shares.error().message();
  std::vector<std::string> names;
  for (const auto& s : *shares) names.push_back(s.Name);
  // Byte order puts "Zed" first, as 'Z' is 0x5A and 'a' is 0x61, and "al" comes before "alice"
  // because it is its prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "al", "alice", "bob"}));

  // Sorts last, so four good shares are read before it and the call still fails as a whole. The
  // record also lacks a password, but the unknown key is met first, hence the parsing prefix.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("carol.yaml"), "listen: :1\nextra: 1\n"));
  auto bad = readShares(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parsing the server config: ")) << bad.error().message();
}

}  // namespace
}  // namespace trelm::serverhost
