// The memory a release download costs: a package of 100 MiB (or the size given in MiB) served
// by a plain-HTTP server of its own process on loopback, downloaded through the update's
// bounded reader with its progress lines. Prints the package size, how far the resident
// memory's peak rose above what the program held before (about the package once: no second
// copy) and the number of progress lines (at most one per MiB or per 10 s, and the last).
//
//   trelm-update-download-bench [MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "cli/release/update_http.h"

namespace {

using namespace trelm;

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::char_traits<char>::length(field));
  }
  return -1;
}

// A file of `bytes` that does not compress or repeat in a way anything could share.
bool WritePackage(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::string block(1 << 16, '\0');
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    for (char& c : block) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(state >> 56);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
  }
  return static_cast<bool>(out);
}

// Whether the server accepts connections on the port within 20 s.
bool Listening(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100;
  const std::size_t bytes = mib << 20;
  base::TempDir dir;
  if (!WritePackage(dir.Join("package.tgz"), bytes)) {
    std::fprintf(stderr, "cannot write the package\n");
    return 1;
  }
  const int port = 20000 + ::getpid() % 20000;
  auto server = base::Process::Start(
      base::Context::Background(),
      {.path = "python3",
       .args = {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir.path()},
       .stdout_to = base::Output::Discard(),
       .stderr_to = base::Output::Discard()});
  if (!server) {
    std::fprintf(stderr, "python3 -m http.server: %s\n", server.error().message().c_str());
    return 1;
  }
  if (!Listening(port)) {
    std::fprintf(stderr, "the package server did not start\n");
    return 1;
  }

  const cli::httpClient client{.user_agent = "trelm-update/bench", .protocols = "http"};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/package.tgz";
  int lines = 0;
  const long before = StatusKiB("VmRSS:");
  const auto began = std::chrono::steady_clock::now();
  auto body = cli::downloadBytesReporting(base::Context::Background(), client, url,
                                          [&](const std::string&) { ++lines; }, cli::kMaxReleaseDownloadBytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const long peak = StatusKiB("VmHWM:");
  (void)(*server)->Kill();
  (void)(*server)->Wait();
  if (!body) {
    std::fprintf(stderr, "download: %s\n", body.error().message().c_str());
    return 1;
  }
  std::printf("package %zu MiB, downloaded %zu bytes in %.2f s\n", mib, body->size(), seconds);
  std::printf("resident memory: %.1f MiB before, peak %.1f MiB, rise %.1f MiB (%.2f times the package)\n",
              before / 1024.0, peak / 1024.0, (peak - before) / 1024.0,
              (peak - before) / 1024.0 / static_cast<double>(mib));
  std::printf("progress lines: %d (at most %zu by size, or one per 10 s)\n", lines, mib + 1);
  return body->size() == bytes ? 0 : 1;
}
