/*
 * Works out which ports a server should hold, then waits for the host to show them held. A server
 * run by the sing-box core gets its ports from the core document, a brook server from the listen
 * address in its record. Both become the same listener list, so the wait does not depend on the
 * protocol.
 */
#include "serverhost/server_start.h"

#include <charconv>
#include <string>

#include "base/file.h"
#include "base/quote.h"
#include "serverhost/links.h"

namespace trelm::serverhost {
namespace {

// The core document is a generated file of some kilobytes; more is not ours.
constexpr std::size_t kMaxCoreDocBytes = std::size_t{16} << 20;

base::Result<std::vector<srvgen::Listener>> brookListener(const serverConfig& cfg) {
  const std::string port_text = listenPort(cfg.Listen);
  int port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end check is what rejects text such as "443x".
  // Empty text fails through ec, and 0 or 65536 through the range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
    return base::Fail(base::Errorf("the port could not be derived from listen={}", base::Quote(cfg.Listen)));
  }
  return std::vector<srvgen::Listener>{{.Proto = "tcp", .Port = port}};
}

}  // namespace

base::Result<std::vector<srvgen::Listener>> serverListeners(const serverConfig& cfg,
                                                            std::string_view core_doc_path) {
  if (!servedBySingbox(cfg)) return brookListener(cfg);
  auto doc = base::ReadFileLimited(core_doc_path, kMaxCoreDocBytes);
  if (!doc) return base::Fail(base::Errorf("reading {}: {}", core_doc_path, doc.error()));
  auto listeners = srvgen::Listeners(*doc);
  if (!listeners) return base::Fail(base::Errorf("reading {}: {}", core_doc_path, listeners.error()));
  return listeners;
}

base::Status confirmServerStarted(const serverConfig& cfg, std::string_view core_doc_path,
                                  serverHost& host) {
  auto listeners = serverListeners(cfg, core_doc_path);
  if (!listeners) {
    // Worded apart from the failure below: here the ports are unknown, so nothing is said about
    // whether the server runs.
    return base::Fail(base::Errorf("could not check that the trelm server started: {}", listeners.error()));
  }
  const std::string problem = waitUntilServerListens(*listeners, host);
  if (problem.empty()) return base::Ok();
  return base::Fail(base::Errorf(
      "the trelm server did not start: {}; see why with: sudo trelm server logs -n 50", problem));
}

}  // namespace trelm::serverhost
