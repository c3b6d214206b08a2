// The sync store at its quota's most: 20,000 blobs in its folder, a listing over all of them
// through HTTP, and the store process's peak memory meanwhile; then the time to seal and open
// a diagnostic report of the largest size a member sends.
//
//   build/bench/trelm-sync-store-bench [--blobs N] [--reps N]
//
// The store runs in a child process on a free loopback port over a temporary folder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "fleet/records.h"
#include "fleet/seal.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "syncstore/serve.h"
#include "syncstore/session.h"

namespace {

namespace base = trelm::base;
using Clock = std::chrono::steady_clock;

// A floating-point count keeps the fraction, so a seal that takes 0.4 ms is not cut down to 0.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The child: serves the store and writes its port to `pipe_fd`, then waits to be killed.
[[noreturn]] void ServeStore(const std::string& dir, int pipe_fd) {
  // Port 0 has the kernel pick a free port, so the real address is known only once Listen has
  // returned.
  auto server = trelm::syncstore::Listen("127.0.0.1:0", dir);
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().message().c_str());
    std::_Exit(1);
  }
  // The newline ends the message; the parent cuts it off again.
  const std::string address = (*server)->Address() + "\n";
  (void)::write(pipe_fd, address.data(), address.size());
  ::pause();
  // _Exit runs no destructors, so the child's copy of the parent's temporary folder object is not
  // destroyed here.
  std::_Exit(0);
}

// VmHWM is the kernel's high-water mark of resident memory, in KiB, so one reading after the load
// is enough. Skipping the 6 characters of "VmHWM:" leaves the number, and atol stops at the unit.
// Returns -1 when the line is not found.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// 20,000 blob files as the store writes them, all under one listing prefix.
void Fill(const std::string& dir, int blobs) {
  // At 4096 bytes each, 20,000 blobs come to about 78 MiB, well over the 32 MiB memory limit
  // printed at the end, so holding every body in memory would show.
  const std::string body(4096, 'x');
  for (int i = 0; i < blobs; ++i) {
    // 32 characters and the terminating NUL: blob 42 is eight zeros, then 42 padded to 24 digits.
    char id[33];
    std::snprintf(id, sizeof id, "00000000%024d", i);
    std::ofstream(dir + "/" + id, std::ios::binary) << body;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int blobs = 20000;
  int reps = 5;
  // Flags are taken in pairs: an unknown flag is skipped with its value, and a last flag without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--blobs") blobs = std::atoi(argv[i + 1]);
    if (flag == "--reps") reps = std::atoi(argv[i + 1]);
  }
  base::TempDir dir;
  const std::string data = dir.Join("sync");
  std::filesystem::create_directories(data);
  // The folder is filled before the fork, so the store finds every blob there when it starts.
  Fill(data, blobs);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) ServeStore(data, pipe_fds[1]);
  char buffer[64] = {};
  // Blocks until the child has written its address, which it does only after Listen succeeded, so
  // the first dial needs no retry.
  const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  if (got <= 0) return 1;
  const std::string address(buffer, static_cast<std::size_t>(got - 1));

  const auto ctx = base::Context::Background();
  trelm::syncstore::Session session(
      ctx,
      [&](const base::Context& dial_ctx) -> base::Result<std::unique_ptr<trelm::hostnet::Conn>> {
        auto socket = trelm::hostnet::Dial(dial_ctx, "tcp", address);
        if (!socket) return base::Fail(socket.error());
        auto conn = trelm::hostnet::SocketConn::Adopt(std::move(*socket));
        if (!conn) return base::Fail(conn.error());
        return std::unique_ptr<trelm::hostnet::Conn>(std::move(*conn));
      },
      address, std::chrono::seconds(30));
  std::vector<double> listing;
  std::size_t listed = 0;
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    auto reply = session.Do("GET", "/v1/list?prefix=00000000", {}, 1 << 20);
    listing.push_back(Millis(Clock::now() - start));
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "listing failed\n");
      break;
    }
    // Entries are counted by the commas between them: 19,999 commas mean 20,000 blobs.
    listed = static_cast<std::size_t>(std::count(reply->body.begin(), reply->body.end(), ',')) + 1;
  }
  std::sort(listing.begin(), listing.end());
  // Read before the kill, since a dead process no longer reports its memory in /proc.
  const long peak = PeakKiB(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::printf("listing over %d blobs (%zu returned): median %.1f ms, slowest %.1f ms (limit 500 ms)\n",
              blobs, listed, listing[listing.size() / 2], listing.back());
  std::printf("store peak resident memory: %.1f MiB (limit 32 MiB)\n", static_cast<double>(peak) / 1024);

  trelm::fleet::Diagnostic report{.id = "0123456789abcdef0123456789abcdef", .site = "x"};
  // Pads the site by what the short report's encoding leaves free below MaxReportBlob.
  report.site.append(trelm::fleet::MaxReportBlob - trelm::fleet::EncodeDiagnostic(report)->size(), 'x');
  const std::string key = base::RandomBytes(32);
  std::vector<double> seal_ms, open_ms;
  for (int r = 0; r < 50; ++r) {
    auto start = Clock::now();
    const std::string blob = trelm::fleet::SealReport(report.id, report, key).value();
    seal_ms.push_back(Millis(Clock::now() - start));
    trelm::fleet::Diagnostic opened;
    start = Clock::now();
    // Opening takes the same id and key as sealing; a failure ends the run before any seal or open
    // figure is printed.
    if (!trelm::fleet::OpenReport(report.id, blob, opened, key)) return 1;
    open_ms.push_back(Millis(Clock::now() - start));
  }
  std::sort(seal_ms.begin(), seal_ms.end());
  std::sort(open_ms.begin(), open_ms.end());
  std::printf("a %zu-byte report: seal median %.2f ms, open median %.2f ms\n", trelm::fleet::MaxReportBlob,
              seal_ms[seal_ms.size() / 2], open_ms[open_ms.size() / 2]);
  return 0;
}
