// The server-host commands of the real `trelm` against bad input: each answers with one clear
// line and exit status 1, and the files it was pointed at stay byte for byte as they were.
// Every path is a temporary folder of the test's own; nothing under /etc or /var is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "server_host_fixture.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

// Runs the trelm executable against broken files, arguments and standard input and pins the text
// of its answers. The ServerHostInput tests start it directly through RunTrelm with paths in a
// temporary folder, while ServerDocumentInput needs an installed server and so works inside the
// fixture's namespace, as root. Both refusal tests follow one order: lay out the inputs, record
// the files, run a table of cases over that shared state, then compare the files once after the
// last case. Message strips the log stamp, which differs from run to run, so the rest can be
// compared exactly.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// A run that yields no result becomes code -1 with the reason in err, so a case expecting status 1
// fails and prints why instead of passing for a refusal. The context limits each run to 60
// seconds.
Ran RunTrelm(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto ran = base::RunProcess(ctx, {.path = TRELM_EXE_PATH, .args = std::move(args), .stdin_data = std::move(input)});
  cancel();
  if (!ran) return {.code = -1, .out = {}, .err = ran.error().message()};
  return {.code = ran->exit_code, .out = ran->output, .err = ran->error_output};
}

// The logger's message after its "YYYY/MM/DD HH:MM:SS " stamp, without the line break.
std::string Message(const std::string& err) {
  // The sample date only lends its length, 20 characters with the trailing space; its digits are
  // not compared.
  constexpr std::size_t kStamp = std::string_view("2026/12/16 19:33:01 ").size();
  const std::string_view line = base::TrimSpace(err);
  // A line of 20 characters or fewer comes back whole, so a short message without a stamp still
  // shows up in a failed comparison.
  return line.size() > kStamp ? std::string(line.substr(kStamp)) : std::string(line);
}

// Maps each regular file's full path to its bytes. The map sorts by path, so two snapshots compare
// equal whatever order the directory walk takes, and an added, removed or altered file makes them
// differ.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = *base::ReadFile(entry.path().string());
  }
  return files;
}

TEST(ServerHostInput, EachRefusalIsOneLineAndChangesNothing) {
  base::TempDir dir;
  const std::string garbage = dir.Join("garbage.yaml");
  const std::string unknown = dir.Join("unknown.yaml");
  const std::string reality = dir.Join("reality.yaml");
  const std::string shares = dir.Join("shares");
  // The explicit length, 3 + 7 + 1 = 11 bytes, keeps the leading NUL; built from the bare literal,
  // the string would end there and the file would be empty.
  ASSERT_TRUE(base::WriteFileAtomic(garbage, std::string("\x00\xff\x13garbage\x80", 11)));
  ASSERT_TRUE(base::WriteFileAtomic(unknown, "listen: :9999\npassword: p\ncolour: red\n"));
  ASSERT_TRUE(base::WriteFileAtomic(
      reality, "type: reality\nport: 443\nlink: vless://u@203.0.113.7:443?security=reality\n"));
  ASSERT_TRUE(base::MkdirAll(shares, 0755));
  // Taken after the last input is written, so any later difference comes from the commands.
  const auto before = Snapshot(dir.path());

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string message;  // the whole line, or its beginning when it ends in "..."
  };
  // 10 << 20 is 10,485,760 bytes without a line break, so this input is neither JSON nor a
  // finished line.
  const std::string big(10 << 20, 'x');
  // Some refusals appear twice with the name before and after the flags, so the answer must not
  // depend on argument order. new.yaml does not exist beforehand; if the refused install created
  // it, the final snapshot would show it.
  const std::vector<Case> cases = {
      {{"server", "link", "-c", garbage}, {}, "parsing the server config: ..."},
      {{"server", "link", "-c", unknown}, {},
       "parsing the server config: unmarshal errors: line 3, column 1: field colour not found in "
       "type serverhost.serverConfig"},
      {{"user", "show", "../etc", "--dir", shares}, {},
       "a share name may only contain letters, digits, - and _"},
      {{"user", "invite", "a.b", "-c", reality, "--dir", shares}, {},
       "a share name may only contain letters, digits, - and _"},
      {{"user", "invite", "alice", "-c", reality, "--dir", shares, "--format", "qr"}, {},
       "--format only accepts link (the bare link a phone client can read); leave the flag off "
       "if this is for a computer"},
      {{"user", "invite", "-c", reality, "--dir", shares, "--format", "qr", "alice"}, {},
       "--format only accepts link (the bare link a phone client can read); leave the flag off "
       "if this is for a computer"},
      {{"server", "shares", "--dir", shares, "--json", "--qr", "alice"}, {},
       "--json is the redacted output and contradicts --qr / --format link, which print the "
       "credential; use one or the other"},
      {{"server", "shares", "alice", "--dir", shares, "--json", "--qr"}, {},
       "--json is the redacted output and contradicts --qr / --format link, which print the "
       "credential; use one or the other"},
      {{"server", "fleet-member", "add", "--stdin"}, std::string("{}"), "missing or invalid uuid"},
      {{"server", "fleet-member", "add", "--stdin"}, big,
       "stdin must be one line of JSON {\"uuid\":...,\"hy2_password\":...}"},
      {{"server", "install", "--protocol", "vmess", "-c", dir.Join("new.yaml")}, {},
       "unsupported server protocol \"vmess\" (brook, reality and hysteria2 are supported)"},
      {{"server", "rotate", "-c", garbage}, {}, "parsing the server config: ..."},
      {{"server", "logs", "--json", "--follow"}, {}, "--json and --follow cannot be used together"},
      {{"server", "ui", "--listen", "0.0.0.0:8787"}, {},
       "server ui may only listen on a local address, 127.0.0.1:8787 for example"},
      {{"server", "fleet-member", "rm"}, {},
       "--stdin is required: credentials are read from stdin, never from arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    const Ran ran = RunTrelm(c.args, c.input);
    EXPECT_EQ(ran.code, 1) << ran.err;
    EXPECT_EQ(ran.out, "");
    const std::string message = Message(ran.err);
    // Trimming removes the final line break, so a one-line answer counts 0 and a second line makes
    // it 1.
    EXPECT_EQ(std::count(base::TrimSpace(ran.err).begin(), base::TrimSpace(ran.err).end(), '\n'), 0)
        << ran.err;
    if (c.message.ends_with("...")) {
      // Dropping the three dots leaves the prefix to match, here "parsing the server config: ";
      // the parser's own words after it are not pinned.
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// The folder "none" is never created, so a missing share folder must list as empty with status 0,
// not as an error.
TEST(ServerHostInput, ListingsOfAnEmptyShareFolder) {
  base::TempDir dir;
  const Ran text = RunTrelm({"user", "list", "--dir", dir.Join("none")});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "No users.\n");
  const Ran json = RunTrelm({"user", "list", "--json", "--dir", dir.Join("none")});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"ok\": true,\n  \"secrets_redacted\": true,\n  \"users\": []\n}\n");
}

// A server whose core document was damaged into something that is not JSON: every command that
// reads or rewrites it refuses with one line naming the document, and nothing on the host
// changes, the unit files included.
class ServerDocumentInput : public e2e::ServerHostFixture {
 protected:
  void SetUp() override { SetUpHost(TRELM_EXE_PATH); }
  // Each file of the host's own folders with its digest.
  std::string HostFiles() {
    // Sorting makes two listings comparable, since find promises no order, and the NUL separators
    // keep unusual file names whole.
    return Run({"sh", "-c",
                "find /etc/trelm /var/lib/trelm /etc/systemd/system -type f -print0 | sort -z | xargs -0 sha256sum"})
        .output;
  }
};

TEST_F(ServerDocumentInput, ADocumentThatIsNotJSONIsRefusedAndLeftAlone) {
  if (IsSkipped()) return;
  const auto installed =
      Trelm({"server", "install", "--protocol", "reality", "--tcp-only", "--host", "127.0.0.1", "--port", "8443"});
  ASSERT_EQ(installed.exit_code, 0) << installed.output << installed.error_output;
  // The object and the array are both left open, which gives the "unexpected end of JSON input"
  // expected below. The redirection runs inside the namespace, where /var/lib/trelm is the test's
  // own.
  ASSERT_EQ(Run({"sh", "-c", "printf '{\"inbounds\": [' > /var/lib/trelm/sbserver.json"}).exit_code, 0);
  const std::string before = HostFiles();
  // Guards the final comparison: if the listing came out empty, it would equal a second empty one
  // and prove nothing.
  ASSERT_NE(before.find("/var/lib/trelm/sbserver.json"), std::string::npos) << before;

  // A well-formed uuid, so the refusal comes from the damaged document and not from the check that
  // answers "missing or invalid uuid".
  const std::string member = R"({"uuid":"5d7f3c2a-0b1e-4f6a-9c8d-7e6f5a4b3c2d"})";
  const std::string kUnreadable = "reading /var/lib/trelm/sbserver.json: unexpected end of JSON input";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"user", "invite", "alice", "--host", "127.0.0.1"}, {}, kUnreadable},
      {{"server", "harden"}, {}, kUnreadable},
      {{"server", "enable-sync"}, {}, kUnreadable},
      {{"server", "fleet-member", "add", "--stdin"}, member,
       "this server's store for the fleet could not be turned on (trelm server enable-sync): " + kUnreadable +
           "; no credential was added"},
      {{"server", "fleet-member", "rm", "--stdin"}, member, kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    const auto ran = Trelm(c.args, c.input);
    EXPECT_EQ(ran.exit_code, 1) << ran.output << ran.error_output;
    EXPECT_EQ(ran.output, "");
    EXPECT_EQ(std::count(base::TrimSpace(ran.error_output).begin(), base::TrimSpace(ran.error_output).end(), '\n'), 0)
        << ran.error_output;
    EXPECT_EQ(Message(ran.error_output), c.message);
  }
  EXPECT_EQ(HostFiles(), before);
  // The server was installed but not started, so a unit running here would have been started by a
  // refused command.
  EXPECT_EQ(UnitsRunning(), "");
}

}  // namespace
}  // namespace trelm
