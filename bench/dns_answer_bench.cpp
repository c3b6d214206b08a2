// The Core's fake-address answers as the system resolver asks for them: the Core's own DNS
// server and loopback listener, asked by a client process of its own with a fixed number of
// queries in flight, for new names, the same names again (cached) and AAAA. Each phase prints
// answers per second, p50 / p99 latency and the serving process's CPU and context switches
// per query, so a thread hand-off per query shows as switches.
//
//   trelm-dns-answer-bench [--names N] [--in-flight N]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dns/listener.h"
#include "dns/message.h"
#include "dns/responder.h"
#include "fakeip/pool.h"
#include "hostnet/socket_address.h"

namespace trelm::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kRetryAfter = std::chrono::milliseconds(200);

struct Options {
  int names = 20000;
  int in_flight = 16;
};

struct Phase {
  const char* name;
  std::uint16_t type;
};
// The order matters: both A phases ask for the same names n0, n1 and so on, so the second finds
// them known only because the first ran before it.
constexpr Phase kPhases[] = {{"A, new names", dns::kTypeA},
                             {"A, cached names", dns::kTypeA},
                             {"AAAA", dns::kTypeAAAA}};

// Crosses the pipe as raw bytes, which works because client and server are two forks of one
// program and the struct holds plain numbers; a string or vector here would break it.
struct PhaseFigures {
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int retries = 0;
};

// Sorts the caller's vector in place and takes the element at the rounded-down rank, without
// interpolating: for 20000 values p50 reads index 9999 and p99 index 19799. No values give 0.
double QuantileMs(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// The index sets both the name and the id. The id keeps only the low 16 bits, so index 65537 goes
// out as id 1 but still asks for n65537.
dns::Bytes Query(int index, std::uint16_t type) {
  dns::Message message{.header = {.id = static_cast<std::uint16_t>(index), .recursion_desired = true},
                       .questions = {{.name = fmt::format("n{}.bench.example.", index), .type = type}}};
  return dns::Build(message).value();
}

// One query per name, `in_flight` outstanding, each resent when unanswered for kRetryAfter.
PhaseFigures AskAll(int sock, const Options& options, std::uint16_t type) {
  struct Pending {
    int index = -1;
    SteadyClock::time_point sent;
  };
  // One slot for each 16-bit id, so an answer finds its query by direct lookup; index -1 marks a
  // slot with nothing waiting.
  std::vector<Pending> pending(65536);
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(options.names));
  PhaseFigures figures;
  int next = 0;
  int outstanding = 0;
  const auto start = SteadyClock::now();
  auto send = [&](int index) {
    const dns::Bytes query = Query(index, type);
    // A resend overwrites the time too, so the latency of a resent query counts from its latest
    // send.
    pending[static_cast<std::uint16_t>(index)] = {index, SteadyClock::now()};
    (void)::send(sock, query.data(), query.size(), 0);
  };
  std::uint8_t buffer[1500];
  // Runs until every name is sent and answered. The inner loop refills the window as answers free
  // places; outstanding grows on a first send and drops on a matched answer, so a resend leaves it
  // alone.
  while (next < options.names || outstanding > 0) {
    while (next < options.names && outstanding < options.in_flight) {
      send(next++);
      ++outstanding;
    }
    pollfd fd{.fd = sock, .events = POLLIN};
    // The scan for overdue queries runs only when a poll ends with nothing to read; while answers
    // keep coming, the loop reads them first.
    if (::poll(&fd, 1, 50) <= 0) {
      for (Pending& entry : pending) {
        if (entry.index >= 0 && SteadyClock::now() - entry.sent > kRetryAfter) {
          send(entry.index);
          ++figures.retries;
        }
      }
      continue;
    }
    const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
    // Drops a failed receive and anything too short to hold the id, which is the first two bytes,
    // high byte first: 0x01 0x02 is id 258.
    if (n < 2) continue;
    const auto id = static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
    Pending& entry = pending[id];
    // An answer whose slot is already cleared, such as the second one to a resent query, is
    // ignored.
    if (entry.index < 0) continue;
    latencies.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - entry.sent).count());
    entry.index = -1;
    --outstanding;
  }
  figures.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  figures.p50_ms = QuantileMs(latencies, 0.5);
  figures.p99_ms = QuantileMs(latencies, 0.99);
  return figures;
}

// The client: waits for the port, runs the phases and reports each one's figures, one line
// before it starts and one with its figures after.
int RunClient(int from_server, int to_server, const Options& options) {
  std::uint16_t port = 0;
  if (::read(from_server, &port, sizeof(port)) != sizeof(port)) return 1;
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto address = hostnet::detail::MakeSocketAddress(base::IPAddr::From4({127, 0, 0, 1}), port).value();
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) return 1;
  for (const Phase& phase : kPhases) {
    char go = 0;
    // The byte asks the server to take its usage reading and the byte back says it has; starting
    // without waiting would put queries outside the measured span.
    if (::write(to_server, &go, 1) != 1 || ::read(from_server, &go, 1) != 1) return 1;
    const PhaseFigures figures = AskAll(sock, options, phase.type);
    if (::write(to_server, &figures, sizeof(figures)) != sizeof(figures)) return 1;
  }
  return 0;
}

struct Usage {
  double cpu_seconds = 0;
  long switches = 0;
};

// Sums over all threads of the process, so the listener's work counts whichever thread does it,
// while the client, a process of its own, stays out. Switches include both voluntary and forced
// ones.
Usage ServerUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

int RunServer(int to_client, int from_client, const Options& options) {
  auto pool = fakeip::New("198.18.0.0/15").value();
  auto listener = dns::ListenUDP("127.0.0.1:0", dns::NewServer(pool, 1)).value();
  const std::string bound = listener->LocalAddr();
  // Listening on port 0 lets the kernel choose a port; the digits after the last colon of the
  // bound address are that port, which the client is waiting to read.
  const auto port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
  if (::write(to_client, &port, sizeof(port)) != sizeof(port)) return 1;
  std::printf("| phase (%d names, %d in flight) | answers/s | p50 ms | p99 ms | server CPU µs/query "
              "| server switches/query | resent |\n",
              options.names, options.in_flight);
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Phase& phase : kPhases) {
    char go = 0;
    if (::read(from_client, &go, 1) != 1) return 1;
    const Usage before = ServerUsage();
    if (::write(to_client, &go, 1) != 1) return 1;
    PhaseFigures figures;
    if (::read(from_client, &figures, sizeof(figures)) != sizeof(figures)) return 1;
    const Usage after = ServerUsage();
    const double queries = options.names;
    // Costs are divided by names, not by datagrams: 0.2 s of CPU over 20000 names prints 10.00 µs,
    // and resends raise the cost per query.
    std::printf("| %s | %.0f | %.3f | %.3f | %.2f | %.2f | %d |\n", phase.name, queries / figures.seconds,
                figures.p50_ms, figures.p99_ms, (after.cpu_seconds - before.cpu_seconds) * 1e6 / queries,
                static_cast<double>(after.switches - before.switches) / queries, figures.retries);
  }
  return 0;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) return false;
    if (flag == "--names") options.names = value;
    else if (flag == "--in-flight") options.in_flight = std::min(value, 1024);
    else return false;
  }
  // A flag without its value leaves argc even: --names alone makes it 2, the loop is skipped and
  // this returns false.
  return argc % 2 == 1;
}

}  // namespace
}  // namespace trelm::bench

int main(int argc, char** argv) {
  trelm::bench::Options options;
  if (!trelm::bench::ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: trelm-dns-answer-bench [--names N] [--in-flight N]\n");
    return 2;
  }
  int to_client[2];
  int from_client[2];
  if (::pipe(to_client) != 0 || ::pipe(from_client) != 0) return 1;
  // The client forks before the server starts a thread, so it owns nothing the server locks.
  const pid_t client = ::fork();
  if (client == 0) _exit(trelm::bench::RunClient(to_client[0], from_client[1], options));
  const int served = trelm::bench::RunServer(to_client[1], from_client[0], options);
  int status = 0;
  ::waitpid(client, &status, 0);
  // Succeeds only when the server side finished and the client exited by itself with 0; a client
  // killed by a signal counts as a failure.
  return served != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ? 1 : 0;
}
