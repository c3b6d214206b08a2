/*
 * Runs the helper's side of one connection. Serve looks up the Wi-Fi device and fills in the real
 * limits and checks, ServeWith compares the first line with the nonce, and only then does a
 * Session take over the reader and the operations. ServeWith returns once that session has run to
 * its end and the connection is closed.
 */
#include "leakhelper/server.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "base/crypto.h"
#include "base/strings.h"
#include "leakhelper/line_io.h"
#include "leakhelper/session.h"
#include "leakhelper/wifi.h"
#include "platform/interface_names.h"

namespace trelm::leakhelper {
namespace {

// An answer is never left half-written by a peer that stopped reading: the session's end
// waits for every running request's answer.
constexpr timeval kAnswerWriteLimit{.tv_sec = 10, .tv_usec = 0};

// An empty nonce matches nothing; otherwise a blank line would be enough to open a session.
bool NonceMatches(std::string_view line, std::string_view nonce) {
  return !nonce.empty() && base::ConstantTimeEqual(base::TrimSpace(line), nonce);
}

}  // namespace

bool InterfaceExists(std::string_view name) {
  if (name.empty()) return false;
  return ::if_nametoindex(platform::LinuxInterfaceName(name).c_str()) != 0;
}

RestoreReport ServeWith(const base::Context& ctx, hostnet::Socket conn, std::string_view nonce, Ops& ops,
                        const Limits& limits, NameCheck interface_exists, NameCheck is_wifi_device) {
  LineReader lines(conn.fd(), kMaxRequestLine);
  auto first = lines.Next();
  if (!first || !*first || !NonceMatches(**first, nonce)) {
    conn.Close();
    return RestoreReport{.OK = true};
  }
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &kAnswerWriteLimit, sizeof kAnswerWriteLimit);
  // The reader moves in with what it has buffered: requests that came in the same read as the
  // nonce would be lost to a new one.
  auto session = std::make_shared<detail::Session>(ctx, conn.fd(), std::move(lines), ops, limits,
                                                   std::move(interface_exists), std::move(is_wifi_device));
  RestoreReport report = session->Run();
  // The session was given the bare descriptor, so this reference goes before conn closes it.
  session.reset();
  conn.Close();
  return report;
}

RestoreReport Serve(const base::Context& ctx, hostnet::Socket conn, std::string_view nonce, Ops& ops) {
  const std::string wifi = SystemWifiDevice(ctx);
  auto is_wifi = [wifi](std::string_view name) { return !name.empty() && name == wifi; };
  return ServeWith(ctx, std::move(conn), nonce, ops, Limits{.MaxLife = kSessionLife, .CaptureCap = kCaptureCap},
                   InterfaceExists, is_wifi);
}

}  // namespace trelm::leakhelper
