/*
 * Refuses bad input to `trelm run` before any device or tunnel exists, with errors that name the
 * flag or folder at fault. checkRunPreflight works on the flag values alone and stops at the first
 * fault. checkDataDir stands apart, because runCore learns the folder only after loading the
 * configuration, and checkTunMTU is also called by `debug-tun`.
 */
#include "cli/daemon/run_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/system_error.h"

namespace trelm::cli {
namespace {

// The whole text has to be one number that fits 16 bits: "443" passes, while "", "443x" and
// "65536" fail.
bool parsePort(std::string_view text, std::uint16_t& port) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return !text.empty() && ec == std::errc() && ptr == end;
}

base::Status checkTunAddr(const std::string& text) {
  const std::string_view address = std::string_view(text).substr(0, text.find('/'));
  auto ip = base::ParseAddr(address);
  const bool prefix_ok = text.find('/') == std::string::npos || base::ParsePrefix(text);
  if (ip && ip->Is4() && prefix_ok) return base::Ok();
  return base::Fail(base::Errorf(
      "--tun-addr {} is not an IPv4 address with an optional prefix length (such as "
      "198.51.100.1/30)",
      base::Quote(text)));
}

base::Status checkProbe(const std::string& text) {
  auto split = base::SplitHostPort(text);
  std::uint16_t port = 0;
  // A probe connects out, so it needs a host and a nonzero port.
  if (split && !split->host.empty() && parsePort(split->port, port) && port != 0) {
    return base::Ok();
  }
  return base::Fail(
      base::Errorf("--probe {} is not host:port (such as 1.1.1.1:443)", base::Quote(text)));
}

base::Status checkListenDNS(const std::string& text) {
  if (text.empty()) return base::Ok();
  auto split = base::SplitHostPort(text);
  std::uint16_t port = 0;
  // Looser than the probe: ":53" has no host and passes, and so does port 0, but a host name such
  // as localhost is refused.
  if (split && (split->host.empty() || base::ParseAddr(split->host)) &&
      parsePort(split->port, port)) {
    return base::Ok();
  }
  return base::Fail(base::Errorf(
      "--listen-dns {} is not an IP address and port (such as 127.0.0.1:53)", base::Quote(text)));
}

}  // namespace

base::Status checkRunPreflight(const runPreflight& run) {
  if (run.euid != 0) {
    return base::Fail(base::Error("trelm run requires root (an elevated administrator on Windows)"));
  }
  if (auto mtu = checkTunMTU(run.mtu); !mtu) return mtu;
  if (auto addr = checkTunAddr(run.tun_addr); !addr) return addr;
  if (auto probe = checkProbe(run.probe); !probe) return probe;
  return checkListenDNS(run.listen_dns);
}

base::Status checkTunMTU(std::uint64_t mtu) {
  if (mtu >= kMinTunMTU && mtu <= kMaxTunMTU) return base::Ok();
  return base::Fail(base::Errorf("--mtu {} is out of range: the TUN device takes {} to {}", mtu,
                                 kMinTunMTU, kMaxTunMTU));
}

base::Status checkDataDir(const std::string& dir) {
  struct stat st{};
  // stat follows links, so a link to a folder is accepted. A missing folder is an error and isn't
  // created here.
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("the data folder {} cannot be used: {}", dir,
                                   base::ErrnoError(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("the data folder {} is not a folder", dir));
  }
  // Creating a file takes both write and search permission. Root passes the mode bits, but a
  // read-only file system still fails here.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return base::Fail(base::Errorf("the data folder {} cannot be written: {}", dir,
                                   base::ErrnoError(errno)));
  }
  return base::Ok();
}

}  // namespace trelm::cli
