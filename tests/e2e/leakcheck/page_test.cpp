// The real `trelm leakcheck --json` run as an ordinary user, its page opened by headless
// Chromium from the URL the `open` stand-in received, "Run the check" pressed: the page shows
// the verdicts of the JSON line the command prints, in the language the command was asked for.
// This machine has no way out, so every outside probe of the page fails and says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "page_driving.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::AwaitOpenedURL;
using e2e::BrowserInstalled;
using e2e::kPageDriver;
using e2e::VerdictClass;

TEST(LeakcheckPage, TheBrowserShowsTheCommandsVerdicts) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the command as nobody";
  if (!BrowserInstalled()) GTEST_SKIP() << "chromium and python3-websocket are not installed";
  const std::string dir = fs::temp_directory_path() / ("trelm-leakcheck-page-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0777);  // the stand-in's open runs as nobody

  base::ProcessSpec spec{.path = "/usr/sbin/runuser",
                         .args = {"-u", "nobody", "--", std::string(TRELM_BINARY_DIR) + "/trelm", "leakcheck",
                                  "--json", "--no-reach", "--lang", "zh-Hans"},
                         .env_add = {"TRELM_STANDIN_STATE_DIR=" + dir},
                         .die_with_parent = true};
  auto command = base::Process::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(command) << command.error().message();
  const std::string url = AwaitOpenedURL(dir + "/open-urls", **command);
  ASSERT_FALSE(url.empty()) << "the command opened no page";
  EXPECT_TRUE(url.ends_with("&lang=zh-Hans")) << url;

  const auto began = std::chrono::steady_clock::now();
  auto drove = base::RunProcess(
      base::Context::Background(),
      {.path = "/usr/bin/python3", .args = {kPageDriver, url, std::to_string(9300 + ::getpid() % 500), "60"}});
  ASSERT_TRUE(drove);
  ASSERT_TRUE(drove->Success()) << drove->output << drove->error_output;
  const base::ProcessResult ran = (*command)->Wait();
  ASSERT_TRUE(ran.Success()) << ran.output << ran.error_output;
  std::printf("the check took %.1f s in the browser\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());

  const auto page = nlohmann::json::parse(drove->output);
  EXPECT_EQ(page["title"], "trelm 泄漏检测");
  EXPECT_EQ(page["status"], "检测完成");
  EXPECT_NE(page["tail"].get<std::string>().find("可以关掉这个标签页了"), std::string::npos) << page["tail"];

  // One line of JSON, escaped for HTML, and the same verdicts on the page, row by row.
  ASSERT_EQ(std::count(ran.output.begin(), ran.output.end(), '\n'), 1) << ran.output;
  const auto report = nlohmann::json::parse(ran.output);
  const auto& findings = report["findings"];
  ASSERT_EQ(page["rows"].size(), findings.size());
  EXPECT_EQ(page["rows_before"], 0) << "rows were drawn before the click";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const auto& row = page["rows"][i];
    EXPECT_EQ(row["id"], findings[i]["id"]);
    EXPECT_EQ(row["cls"], VerdictClass(findings[i]["verdict"].get<std::string>())) << row["id"];
  }
  // The echo probes could not reach anything here, and the page said so to the server.
  EXPECT_EQ(findings[2]["id"], "ipv6_leak");
  EXPECT_EQ(findings[2]["verdict"], "not checked");
  fs::remove_all(dir);
}

// The text report prints the address to paste by hand: the one the browser was given, with the
// language asked for.
TEST(LeakcheckPage, ThePrintedAddressCarriesTheLanguage) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the command as nobody";
  if (!BrowserInstalled()) GTEST_SKIP() << "chromium and python3-websocket are not installed";
  const std::string dir = fs::temp_directory_path() / ("trelm-leakcheck-address-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  base::ProcessSpec spec{.path = "/usr/sbin/runuser",
                         .args = {"-u", "nobody", "--", std::string(TRELM_BINARY_DIR) + "/trelm", "leakcheck",
                                  "--no-reach", "--lang", "zh-Hans"},
                         .env_add = {"TRELM_STANDIN_STATE_DIR=" + dir},
                         .die_with_parent = true};
  auto command = base::Process::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(command) << command.error().message();
  const std::string url = AwaitOpenedURL(dir + "/open-urls", **command);
  ASSERT_FALSE(url.empty()) << "the command opened no page";
  auto drove = base::RunProcess(
      base::Context::Background(),
      {.path = "/usr/bin/python3", .args = {kPageDriver, url, std::to_string(9300 + ::getpid() % 500), "60"}});
  ASSERT_TRUE(drove && drove->Success()) << (drove ? drove->output + drove->error_output : drove.error().message());
  const base::ProcessResult ran = (*command)->Wait();
  ASSERT_TRUE(ran.Success()) << ran.output << ran.error_output;
  EXPECT_TRUE(url.ends_with("&lang=zh-Hans")) << url;
  EXPECT_NE(ran.output.find("Address (paste it by hand if the browser did not open): " + url + "\n"), std::string::npos)
      << ran.output;
  fs::remove_all(dir);
}

// The page server alone, with a short hard time-out; its address is read from its output file.
struct PageHost {
  explicit PageHost(int hard_timeout_ms) {
    out = fs::temp_directory_path() / ("trelm-page-host-" + std::to_string(::getpid()) + ".out");
    auto started = base::Process::Start(
        base::Context::Background(),
        {.path = "/bin/sh",
         .args = {"-c", "exec \"$0\" \"$1\" > \"$2\"", std::string(TRELM_BINARY_DIR) + "/tests/e2e/leakcheck-page-host",
                  std::to_string(hard_timeout_ms), out},
         .die_with_parent = true});
    if (started) process = std::move(*started);
    for (int i = 0; i < 100 && process && url.empty(); ++i) {
      auto text = base::ReadFile(out);
      if (text && text->find('\n') != std::string::npos) url = text->substr(0, text->find('\n'));
      std::this_thread::sleep_for(50ms);
    }
  }
  ~PageHost() { fs::remove(out); }
  std::string out;
  std::unique_ptr<base::Process> process;
  std::string url;
};

// What the page shows after its button was pressed, `press` after the page loaded (a number of
// seconds, or "after:FILE"); null when the driver failed, with its output added to the test.
nlohmann::json drive(const std::string& url, const std::string& press = "0") {
  auto drove = base::RunProcess(
      base::Context::Background(),
      {.path = "/usr/bin/python3", .args = {kPageDriver, url, std::to_string(9300 + ::getpid() % 500), "60", press}});
  if (!drove || !drove->Success()) {
    ADD_FAILURE() << "the page driver failed: " << (drove ? drove->output + drove->error_output : drove.error().message());
    return {};
  }
  return nlohmann::json::parse(drove->output);
}

TEST(LeakcheckPage, ALatePostFindsTheCheckExpired) {
  if (!BrowserInstalled()) GTEST_SKIP() << "chromium and python3-websocket are not installed";
  // Long enough for the browser to start and load the page on a busy machine; the press comes
  // once the host has closed, however fast or slowly the page loaded.
  PageHost host(45000);
  ASSERT_FALSE(host.url.empty());
  const std::string closed = host.out + ".closed";
  std::thread mark_when_closed([&] {
    EXPECT_TRUE(host.process->Wait().Success());
    (void)base::WriteFileAtomic(closed, "closed\n");
  });
  const nlohmann::json page = drive(host.url, "after:" + closed);
  mark_when_closed.join();
  fs::remove(closed);
  ASSERT_FALSE(page.is_null());
  EXPECT_EQ(page["status"], "This check has expired.");
  EXPECT_EQ(page["tail"],
            "The local trelm service that opened this page has already closed — it is one-shot and stops after the "
            "first result or after two minutes. Nothing was reported, and nothing was stored.\n\nRun trelm "
            "leakcheck again to start a new one.");
  EXPECT_TRUE(page["rows"].empty()) << "an expired check leaves no row on the page";
}

int threadsOf(int pid, std::string_view field) {
  auto status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  const std::size_t at = status->find(std::string(field) + ":");
  return at == std::string::npos ? -1 : std::atoi(status->c_str() + at + field.size() + 1);
}

TEST(LeakcheckPage, AFloodOfUnfinishedRequestsLeavesThePageAnswering) {
  if (!BrowserInstalled()) GTEST_SKIP() << "chromium and python3-websocket are not installed";
  PageHost host(90000);
  ASSERT_FALSE(host.url.empty());
  const std::string address = host.url.substr(7, host.url.find('/', 7) - 7);
  const int port = std::atoi(address.c_str() + address.find(':') + 1);
  std::vector<int> flood;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)),
                   .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const std::string partial = "POST /report?t=x HTTP/1.1\r\nHost: " + address + "\r\n";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    flood.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const int threads = threadsOf(host.process->pid(), "Threads");
  const int rss_kib = threadsOf(host.process->pid(), "VmRSS");
  std::printf("under 200 unfinished requests: %d threads, %d KiB resident\n", threads, rss_kib);
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 32 + 8) << "at most 32 handler threads beside the server's own few";
  EXPECT_LT(rss_kib, 64 * 1024);
  const nlohmann::json page = drive(host.url);
  for (int fd : flood) ::close(fd);
  ASSERT_FALSE(page.is_null());
  EXPECT_EQ(page["status"], "Check complete");
  EXPECT_EQ(page["rows"].size(), 14u);
  EXPECT_TRUE(host.process->Wait().Success());
}

// The send and receive queues of the IPv4 TCP socket from local port `local` to `remote`, as
// /proc/net/tcp shows them; -1 each when there is none.
std::pair<long long, long long> tcpQueues(int local, int remote) {
  auto table = base::ReadFile("/proc/net/tcp");
  if (!table) return {-1, -1};
  const std::string want = fmt::format(":{:04X} 0100007F:{:04X} ", local, remote);
  const std::size_t at = table->find(want);
  if (at == std::string::npos) return {-1, -1};
  // "... st tx_queue:rx_queue ..." after the two addresses.
  const std::size_t queues = table->find(':', at + want.size() + 3) - 8;
  return {std::stoll(table->substr(queues, 8), nullptr, 16), std::stoll(table->substr(queues + 9, 8), nullptr, 16)};
}

// A 10 MiB report is refused with 400 once the first MiB is past, the rest never read; the page
// still answers the browser afterwards.
TEST(LeakcheckPage, AHugeReportIsRefusedWithoutReadingIt) {
  if (!BrowserInstalled()) GTEST_SKIP() << "chromium and python3-websocket are not installed";
  PageHost host(90000);
  ASSERT_FALSE(host.url.empty());
  const std::string address = host.url.substr(7, host.url.find('/', 7) - 7);
  const std::string token = host.url.substr(host.url.find("t=") + 2);
  const int port = std::atoi(address.c_str() + address.find(':') + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small send buffer here, so what leaves this socket is what the server's socket took in.
  const int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)),
                 .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  sockaddr_in mine{};
  socklen_t mine_size = sizeof(mine);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size), 0);
  const int client_port = ntohs(mine.sin_port);
  constexpr std::size_t kHuge = 10 << 20;
  const std::string head = "POST /report?t=" + token + " HTTP/1.1\r\nHost: " + address + "\r\nOrigin: http://" +
                           address + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kHuge) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The body goes out while the server lets it; once it answers, the rest is refused.
  const std::string chunk(64 << 10, ' ');
  timeval wait{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  std::size_t sent = 0;
  while (sent < kHuge) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kHuge - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer(256, '\0');
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
  answer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  // What the page server took in: what left this socket, less what still waits unread in its own.
  const auto [unsent, unused_rx] = tcpQueues(client_port, port);
  const auto [unused_tx, unread] = tcpQueues(port, client_port);
  ::close(fd);
  std::printf("a 10 MiB report: %zu bytes sent, %lld still queued here, %lld left unread by the page server\n",
              sent, unsent, unread);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find("bad request"), std::string::npos) << answer;
  if (unread < 0) {
    // The server closed the connection, which resets it and stops the send: what it took in is
    // what it read (the limit and the drain past it) and what its socket's window held. The
    // kernel grows that window to about twice what the reader took in a round trip, so it can
    // hold twice the reads again; a server reading the whole 10 MiB is far past the bound.
    constexpr std::size_t kRead = (1 << 20) + (256 << 10) + (64 << 10);
    EXPECT_LE(sent, 3 * kRead) << "the page server read on past its limit";
  } else {
    const long long read = static_cast<long long>(sent) - unsent - unread;
    // The limit, and what is drained beyond it so that a body just over the limit is refused
    // cleanly, with room for the bytes read along with the head.
    EXPECT_LE(read, (1 << 20) + (512 << 10)) << "the page server read past its limit";
  }
  const nlohmann::json page = drive(host.url);
  ASSERT_FALSE(page.is_null());
  EXPECT_EQ(page["status"], "Check complete");
  EXPECT_TRUE(host.process->Wait().Success());
}

// Run as root, through sudo as a person would, the command refuses before it listens on any
// port or opens any page.
TEST(LeakcheckPage, UnderSudoTheCommandRefusesAndOpensNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the command under sudo";
  if (!base::LookPath("sudo")) GTEST_SKIP() << "sudo is not installed";
  const std::string dir = fs::temp_directory_path() / ("trelm-leakcheck-sudo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Traced where strace is installed, so that a port it opened would show as a listen() call.
  const std::string calls = dir + "/listen-calls";
  const bool traced = static_cast<bool>(base::LookPath("strace"));
  std::vector<std::string> args{"--preserve-env=TRELM_STANDIN_STATE_DIR", std::string(TRELM_BINARY_DIR) + "/trelm",
                                "leakcheck"};
  if (traced) args.insert(args.begin(), {"-f", "-qq", "-e", "trace=listen", "-o", calls, "sudo"});
  auto ran = base::RunProcess(base::Context::Background(), {.path = traced ? "strace" : "sudo",
                                                            .args = std::move(args),
                                                            .env_add = {"TRELM_STANDIN_STATE_DIR=" + dir}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_EQ(ran->output, "");
  if (traced) {
    const auto listens = base::ReadFile(calls);
    ASSERT_TRUE(listens) << "strace wrote nothing";
    EXPECT_EQ(listens->find("listen("), std::string::npos) << *listens;
  }
  EXPECT_NE(ran->error_output.find(
                "trelm leakcheck must not be run under sudo. None of the local facts it needs need root at all, and "
                "opening a browser-facing local port as root would turn this check itself into a risk.\nRun it "
                "again without sudo: trelm leakcheck"),
            std::string::npos)
      << ran->error_output;
  EXPECT_FALSE(fs::exists(dir + "/open-urls")) << "a page was opened";
  fs::remove_all(dir);
}

// Flags that contradict each other end the command, run as an ordinary user, before it
// announces, probes or opens anything.
TEST(LeakcheckPage, CompareDirectWithNoReachEndsBeforeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the command as nobody";
  const std::string dir = fs::temp_directory_path() / ("trelm-leakcheck-flags-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  auto ran = base::RunProcess(base::Context::Background(),
                              {.path = "/usr/sbin/runuser",
                               .args = {"-u", "nobody", "--", std::string(TRELM_BINARY_DIR) + "/trelm", "leakcheck",
                                        "--compare-direct", "--no-reach"},
                               .env_add = {"TRELM_STANDIN_STATE_DIR=" + dir}});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_EQ(ran->output, "");
  EXPECT_EQ(ran->error_output,
            "--compare-direct and --no-reach contradict each other: one adds probes, the other turns them all off\n");
  EXPECT_FALSE(fs::exists(dir + "/open-urls")) << "a page was opened";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trelm
