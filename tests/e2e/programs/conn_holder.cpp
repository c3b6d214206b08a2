// An application for the attribution tests: opens the TCP and UDP connections named on its
// command line ("tcp:10.0.0.2:80", "udp:10.0.0.2:53"), writes "<kind> <local port>" per
// connection to the file named first (whole, by rename), then holds them until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string out = argv[1];
  std::string lines;
  for (int i = 2; i < argc; ++i) {
    const std::string spec = argv[i];
    const std::size_t first = spec.find(':');
    const std::size_t last = spec.rfind(':');
    if (first == std::string::npos || first == last) return 2;
    const std::string kind = spec.substr(0, first);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(spec.c_str() + last + 1)));
    if (::inet_pton(AF_INET, spec.substr(first + 1, last - first - 1).c_str(), &to.sin_addr) != 1) {
      return 2;
    }
    const int fd = ::socket(AF_INET, kind == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror(spec.c_str());
      return 1;
    }
    if (kind == "udp") (void)::send(fd, "x", 1, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    lines += kind + " " + std::to_string(ntohs(local.sin_port)) + "\n";
  }
  const std::string tmp = out + ".tmp";
  FILE* file = std::fopen(tmp.c_str(), "w");
  if (file == nullptr) return 1;
  std::fputs(lines.c_str(), file);
  std::fclose(file);
  if (std::rename(tmp.c_str(), out.c_str()) != 0) return 1;
  for (;;) ::pause();
}
