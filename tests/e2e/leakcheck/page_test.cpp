// The real `trelm leakcheck --json` run as an ordinary user, its page opened by headless
// Chromium from the URL the `open` stand-in received, "Run the check" pressed: the page shows
// the verdicts of the JSON line the command prints, in the language the command was asked for.
// This machine has no way out, so every outside probe of the page fails and says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

nlohmann::json drive(const std::string& url, int delay_s) {
  auto drove = base::RunProcess(base::Context::Background(),
                                {.path = "/usr/bin/python3",
                                 .args = {kPageDriver, url, std::to_string(9300 + ::getpid() % 500), "60",
                                          std::to_string(delay_s)}});
  if (!drove || !drove->Success()) return {};
  return nlohmann::json::parse(drove->output);
}

TEST(LeakcheckPage, ALatePostFindsTheCheckExpired) {
  if (!BrowserInstalled()) GTEST_SKIP() << "chromium and python3-websocket are not installed";
  // Long enough for the browser to start and load the page; the press comes after it has
  // passed, however fast the page loaded.
  PageHost host(15000);
  ASSERT_FALSE(host.url.empty());
  const nlohmann::json page = drive(host.url, 16);
  ASSERT_FALSE(page.is_null());
  EXPECT_EQ(page["status"], "This check has expired.");
  EXPECT_EQ(page["tail"],
            "The local trelm service that opened this page has already closed — it is one-shot and stops after the "
            "first result or after two minutes. Nothing was reported, and nothing was stored.\n\nRun trelm "
            "leakcheck again to start a new one.");
  EXPECT_TRUE(page["rows"].empty()) << "an expired check leaves no row on the page";
  EXPECT_TRUE(host.process->Wait().Success());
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
  const nlohmann::json page = drive(host.url, 0);
  for (int fd : flood) ::close(fd);
  ASSERT_FALSE(page.is_null());
  EXPECT_EQ(page["status"], "Check complete");
  EXPECT_EQ(page["rows"].size(), 14u);
  EXPECT_TRUE(host.process->Wait().Success());
}

}  // namespace
}  // namespace trelm
