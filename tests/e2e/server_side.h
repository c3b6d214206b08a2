// Pieces the end-to-end tests of a Core against a server namespace share: lines of a child
// waited for by content, the peers started inside the server namespace, a throw-away TLS
// certificate for the tunnels' health probe, and the Shadowsocks servers and their share links.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/process.h"
#include "support/netns.h"
#include "support/tcp_probe.h"
#include "wait_until.h"

namespace trelm::e2e {

class LineLog {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    text_ += std::string(line) + "\n";
    cv_.notify_all();
  }
  // True once a line holding `text` has arrived, within `limit`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(text) != std::string::npos; });
  }
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    return text_.find(text) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// The namespace a Core runs in: its own system paths (so the Core's /var/run is private) and no
// IPv6, so the kernel adds no link-local routes of its own while a test compares tables. Make it
// after the server namespace: its private mounts must already see that one's name.
inline base::Result<std::unique_ptr<testsupport::NetNamespace>> MakeCoreClientNamespace() {
  auto client = testsupport::NetNamespace::Create({.system_paths = true});
  if (!client) return client;
  if (auto off = (*client)->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}); !off) {
    return base::Fail(off.error());
  }
  return client;
}

// How long a peer may take to listen once started. Python's web server alone needs half a
// minute to import its modules when the machine runs many tests at once; the C servers need
// far less, but nothing is gained by a tighter bound on a program the test waits for anyway.
inline constexpr auto kPeerListenLimit = std::chrono::seconds(60);

// True when something accepts a TCP connection on ip:port, tried from inside ns; the probe's
// connection is over when it returns (testsupport::AcceptsAndCloses).
inline bool Accepts(testsupport::NetNamespace& ns, const std::string& ip, int port) {
  bool accepted = false;
  auto ran = ns.RunInside(
      [&] { accepted = testsupport::AcceptsAndCloses(ip, port, std::chrono::seconds(2)); });
  return ran && accepted;
}

// True once ip:port accepts, seen from ns, within kPeerListenLimit.
inline bool WaitAccepting(testsupport::NetNamespace& ns, const std::string& ip, int port) {
  return WaitUntil([&] { return Accepts(ns, ip, port); }, kPeerListenLimit);
}

// argv as a process whose output is thrown away.
inline base::ProcessSpec QuietSpec(std::vector<std::string> argv) {
  base::ProcessSpec spec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
  spec.stdout_to = base::Output::Discard();
  spec.stderr_to = base::Output::Discard();
  return spec;
}

// Programs started in one namespace, killed when this goes away: each in a process group of
// its own, so that what a peer forks (nginx's workers) goes with it instead of living on.
class Peers {
 public:
  explicit Peers(testsupport::NetNamespace& ns) : ns_(ns) {}
  // Starts argv inside; its standard error goes to log when given.
  base::Process* Serve(std::vector<std::string> argv, LineLog* log = nullptr) {
    base::ProcessSpec spec = QuietSpec(std::move(argv));
    spec.new_process_group = true;
    if (log) spec.stderr_to = base::Output::Lines([log](std::string_view l) { log->Add(l); });
    auto started = ns_.Start(std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return nullptr;
    processes_.push_back(std::move(*started));
    return processes_.back().get();
  }

 private:
  testsupport::NetNamespace& ns_;
  std::vector<std::unique_ptr<base::Process>> processes_;
};

// A self-signed "cert.pem" and "key.pem" in dir, for the probe server: bytes come back
// through a fresh tunnel, which is what its health probe waits for.
inline bool MakeProbeCertificate(const base::TempDir& dir) {
  auto made = base::RunProcess(
      base::Context::Background(),
      {.path = "openssl",
       .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                "/CN=probe.test", "-keyout", dir.Join("key.pem"), "-out", dir.Join("cert.pem")}});
  return made && made->Success();
}

// The TLS server the tunnels' health probe reaches: it serves every connection at once, as the
// real probe target does. A server that takes one connection at a time is held by a flow whose
// client went away with its link: the proxy server keeps that flow to the target open until its
// own idle timeout, and every later probe waits behind it unanswered.
inline constexpr char kProbeServerProgram[] = R"(
import socketserver, ssl, sys
host, port = sys.argv[1].rsplit(":", 1)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(sys.argv[2], sys.argv[3])
class Probe(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(120)
        try:
            with tls.wrap_socket(self.request, server_side=True) as conn:
                while conn.recv(4096):
                    pass
        except OSError:
            pass
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
Server((host, int(port)), Probe).serve_forever()
)";

inline std::vector<std::string> ProbeServer(const base::TempDir& dir, const std::string& addr) {
  return {"python3", "-c", kProbeServerProgram, addr, dir.Join("cert.pem"), dir.Join("key.pem")};
}

// The cipher and port of the tests' Shadowsocks servers; each test keeps a secret of its own.
inline constexpr char kSSMethod[] = "aes-256-gcm";
inline constexpr int kSSPort = 8388;

inline std::string ShadowsocksLink(std::string_view method, std::string_view secret,
                                   const std::string& host, int port) {
  return "ss://" + base::kBase64RawURL.Encode(std::string(method) + ":" + std::string(secret)) +
         "@" + host + ":" + std::to_string(port);
}

// ss-server on ip:port with `secret` and kSSMethod, then `extra` (its DNS server "-d", the
// address it leaves from "-b").
inline std::vector<std::string> ShadowsocksServer(const std::string& ip, int port, const std::string& secret,
                                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ss-server", "-s", ip, "-p", std::to_string(port), "-k", secret, "-m", kSSMethod};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace trelm::e2e
