/*
 * Checks both halves of the password exchange: the prompt and environment tests stand alone, while
 * the ServerTest cases talk to a running server through its socket. askVia covers the usual client
 * path, and Exchange sends raw request lines, malformed ones included. The test process plays the
 * askpass program, so an accepted request must name its parent. As a process is answered once per
 * server, the order of requests within a test matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "sshpass/askpass.h"
#include "sshpass/server.h"

namespace trelm::sshpass {
namespace {

using namespace std::chrono_literals;

// Covers upper and lower case, text around the word, and prompts in which an excluded phrase
// stands beside "password".
TEST(IsPasswordPromptTest, OnlyALoginPasswordPrompt) {
  const struct {
    const char* prompt;
    bool password;
  } cases[] = {
      {"deployer@vps's password: ", true},
      {"Password:", true},
      {"PASSWORD FOR ROOT@203.0.113.9: ", true},
      {"(deployer@vps) Password: ", true},
      {"Enter passphrase for key '/home/u/.ssh/id_ed25519': ", false},
      {"Enter passphrase for password-protected key: ", false},
      {"New password: ", false},
      {"Retype new password: ", false},
      {"Are you sure you want to continue connecting (yes/no)? ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPasswordPrompt(c.prompt), c.password) << c.prompt;
}

TEST(IsAskpassTest, OnlyWithBothVariablesSet) {
  const struct {
    const char* socket;
    const char* nonce;
    bool askpass;
  } cases[] = {
      {"/tmp/trelmpwX/s", "00ff", true},
      {"/tmp/trelmpwX/s", nullptr, false},
      {nullptr, "00ff", false},
      {"", "00ff", false},
      {"/tmp/trelmpwX/s", "", false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    // Each case sets or removes both variables, so nothing carries over from the case before it.
    for (const auto& [name, value] : {std::pair{kSocketVariable, c.socket}, std::pair{kNonceVariable, c.nonce}}) {
      if (value) {
        ::setenv(std::string(name).c_str(), value, 1);
      } else {
        ::unsetenv(std::string(name).c_str());
      }
    }
    EXPECT_EQ(IsAskpass(), c.askpass) << (c.socket ? c.socket : "-") << " " << (c.nonce ? c.nonce : "-");
  }
  ::unsetenv(std::string(kSocketVariable).c_str());
  ::unsetenv(std::string(kNonceVariable).c_str());
}

// A connected client socket, or -1.
int Dial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is copied unchecked, so it must fit sun_path with its zero byte; Serve does not start
  // with a longer one.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One raw request line and the whole reply.
std::string Exchange(const std::string& path, const std::string& request) {
  const int fd = Dial(path);
  if (fd < 0) return "(no connection)";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[256];
  // Reads until the server closes the connection, which it does after a reply, so an answer split
  // over several recv calls is still joined.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Starts a new server for each test, so an answer used up in one test does not affect the next.
// Destroying server_ closes it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tab in the password shows that a client splits the reply at the first tab only.
    auto served = Serve("pa\tss word", "/usr/local/bin/trelm");
    ASSERT_TRUE(served.has_value()) << served.error().message();
    server_ = std::move(*served);
  }

  // The process the server expects a request from this process to name: this one's parent,
  // as an askpass program names the ssh that started it.
  static long Parent() { return static_cast<long>(::getppid()); }

  // A well-formed request with the server's own nonce, leaving the process ID and the prompt to
  // the test.
  std::string Line(long pid, const std::string& prompt) const {
    return fmt::format("{}\t{}\t{}\n", server_->Nonce(), pid, prompt);
  }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, APrivateSocketAndTheFiveVariablesForSSH) {
  const std::filesystem::path sock = server_->SocketPath();
  const std::string dir = sock.parent_path().string();
  EXPECT_TRUE(sock.parent_path().filename().string().starts_with("trelmpw"));
  EXPECT_EQ(sock.filename(), "s");
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // 16 random bytes in hex make 32 characters.
  EXPECT_EQ(server_->Nonce().size(), 32u);
  EXPECT_EQ(server_->Nonce().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(server_->Env(), (std::vector<std::string>{
                                "SSH_ASKPASS=/usr/local/bin/trelm", "SSH_ASKPASS_REQUIRE=force", "DISPLAY=trelm",
                                "TRELM_ASKPASS_SOCKET=" + sock.string(), "TRELM_ASKPASS_NONCE=" + server_->Nonce()}));
  server_->Close();
  // The second call finds the closed flag set and returns before it touches the pipe or the joined
  // thread.
  server_->Close();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The socket went with the folder, so askVia already fails at the connect.
  EXPECT_EQ(askVia(sock.string(), server_->Nonce(), Parent(), "Password:"), std::nullopt);
}

TEST_F(ServerTest, EachProcessGetsThePasswordOnceAndWholeEvenWithATab) {
  EXPECT_EQ(askVia(server_->SocketPath(), server_->Nonce(), Parent(), "deployer@vps's password: "), "pa\tss word");
  // The same process ID is now in the answered set, so an otherwise valid request is refused.
  EXPECT_EQ(askVia(server_->SocketPath(), server_->Nonce(), Parent(), "deployer@vps's password: "), std::nullopt);
}

TEST_F(ServerTest, ThePromptTravelsAsOneLine) {
  // Were the line feed sent as is, the server would read "Enter" as the prompt and refuse.
  EXPECT_EQ(askVia(server_->SocketPath(), server_->Nonce(), Parent(), "Enter\npassword\tnow:"), "pa\tss word");
}

TEST_F(ServerTest, RefusesEveryMalformedOrForeignRequest) {
  // Each case breaks one rule and keeps the rest of the line valid, so a wrong answer points to
  // the check it names. The last one passes every check on the text and fails only on the process
  // the server looked up.
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"two parts", fmt::format("{}\t{}\n", server_->Nonce(), Parent())},
      {"wrong nonce", fmt::format("{}\t{}\tPassword:\n", std::string(32, '0'), Parent())},
      {"pid not a number", fmt::format("{}\t12a\tPassword:\n", server_->Nonce())},
      {"a negative pid", fmt::format("{}\t-1\tPassword:\n", server_->Nonce())},
      {"not a password prompt", Line(Parent(), "Enter passphrase for key: ")},
      {"a process that is not the asker's parent", Line(Parent() + 1, "Password:")},
  };
  // These are complete lines, so the server must answer "NO" rather than just close the
  // connection.
  for (const auto& c : cases) EXPECT_EQ(Exchange(server_->SocketPath(), c.request), "NO\n") << c.what;
  // None of them used up this process's one answer.
  EXPECT_EQ(Exchange(server_->SocketPath(), Line(Parent(), "Password:")), "OK\tpa\tss word\n");
}

TEST_F(ServerTest, AnotherUsersProcessGetsNo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::filesystem::path sock = server_->SocketPath();
  // Only so that the other user can reach the socket at all; the check under test is the
  // server's own.
  ASSERT_EQ(::chmod(sock.parent_path().c_str(), 0711), 0);
  // On Linux, connecting needs write permission on the socket file as well as search permission on
  // its folder.
  ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);
  // The child names this process, its true parent, so the user is the only thing wrong with its
  // request. It leaves through _exit, which skips the fixture's destructor; that would remove the
  // folder the server here still uses.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. Exit code 3 marks a failed change.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // A reply at all shows the socket was reached; "NO" that the server refused the user.
    const std::string reply = Exchange(sock.string(), Line(static_cast<long>(::getppid()), "Password:"));
    ::_exit(reply == "NO\n" ? 0 : reply == "(no connection)" ? 2 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user was answered, 2: it could not connect";
  // The process's own answer is still there.
  EXPECT_EQ(askVia(sock.string(), server_->Nonce(), Parent(), "Password:"), "pa\tss word");
}

TEST_F(ServerTest, IdleConnectionsAreDroppedAndDoNotSlowTheAnswer) {
  std::vector<int> idle;
  // 1000 idle clients and the real one stay below kMaxOpenConnections, 1024, so none is closed on
  // arrival. Both ends belong to this process, so each client takes two descriptors.
  for (int i = 0; i < 1000; ++i) {
    const int fd = Dial(server_->SocketPath());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(askVia(server_->SocketPath(), server_->Nonce(), Parent(), "Password:"), "pa\tss word");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::cout << "askpass answer with 1000 idle connections open: " << took.count() << " ms\n";
  // Far below the 5 s an idle client may stay, so the answer cannot have waited for one of them to
  // time out.
  EXPECT_LT(took, 100ms);

  // The silent clients are closed by the server once their 5 s are up.
  std::this_thread::sleep_for(std::chrono::seconds(kExchangeSeconds) + 1500ms);
  int closed = 0;
  char byte = 0;
  for (int fd : idle) {
    // recv gives 0 once the server has closed its end. A connection still open gives -1 at once,
    // as MSG_DONTWAIT keeps it from blocking.
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 1000);
}

}  // namespace
}  // namespace trelm::sshpass
