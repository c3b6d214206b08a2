/*
 * Runs nginx with TLS inside a network namespace over a temporary directory, which holds its
 * configuration, its log and the published files. Start writes the configuration, launches nginx
 * and returns the site only once a probe gets an answer. After that, publishing is just writing
 * files below www/releases, which nginx serves without a reload. A .stall file beside a published
 * one diverts requests for it to the StalledReplies server, and Requests reads back nginx's own
 * log.
 */
#include "support/release_site.h"

#include <fstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/strings.h"
#include "trelm_test_paths.h"

namespace trelm::testsupport {
namespace {

constexpr std::string_view kReleaseDir = TRELM_TEST_RELEASE_DIR;

}  // namespace

ReleaseSite::ReleaseSite() : signer_(fmt::format("{}/update-key.pem", kReleaseDir)) {}

base::Result<std::unique_ptr<ReleaseSite>> ReleaseSite::Start(NetNamespace& ns, Options options) {
  if (!base::LookPath("nginx")) return base::Fail(base::Error("nginx is not installed"));
  // The constructor is private, so std::make_unique cannot reach it. A failing return further down
  // destroys the half-built site.
  std::unique_ptr<ReleaseSite> site(new ReleaseSite());
  std::string certificate = fmt::format("{}/site.pem", kReleaseDir);
  std::string key = fmt::format("{}/site-key.pem", kReleaseDir);
  // What the readiness probe trusts: the test CA, or the self-signed certificate itself.
  std::string trust = fmt::format("{}/ca.pem", kReleaseDir);
  if (options.untrusted_certificate) {
    certificate = site->dir_.Join("self.pem");
    key = site->dir_.Join("self-key.pem");
    auto made = base::RunProcess(base::Context::Background(),
                                 {.path = "openssl",
                                  .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                           "/CN=releases.trelm.test", "-addext", "subjectAltName=IP:127.0.0.1",
                                           "-keyout", key, "-out", certificate}});
    if (!made || !made->Success()) return base::Fail(base::Error("openssl could not make a self-signed certificate"));
    trust = certificate;
  }
  if (auto made = base::MkdirAll(site->dir_.Join("www/releases"), 0755); !made) return base::Fail(made.error());
  if (auto made = base::MkdirAll(site->dir_.Join("nginx/logs"), 0755); !made) return base::Fail(made.error());
  // The temporary stream is flushed and closed at the end of this statement, so nginx finds the
  // whole file when it starts below. With the daemon and master process off, nginx stays a single
  // foreground process with no workers to outlive it.
  std::ofstream(site->dir_.Join("nginx.conf"))
      << "daemon off;\nmaster_process off;\nerror_log stderr;\npid " << site->dir_.Join("nginx.pid") << ";\n"
      << "events {}\nhttp {\n  access_log " << site->dir_.Join("access.log") << ";\n  server {\n"
      << "    listen 127.0.0.1:8443 ssl;\n    ssl_certificate " << certificate << ";\n"
      << "    ssl_certificate_key " << key << ";\n    root " << site->dir_.Join("www")
      << ";\n    default_type application/octet-stream;\n"
      // A file marked as stalled is answered by the server that stops mid-way, passed on to
      // the client as it arrives and waited for as long as the client waits.
      << "    location /releases/ {\n      proxy_buffering off;\n      proxy_read_timeout 1h;\n"
      << "      if (-f $request_filename.stall) { proxy_pass http://unix:" << site->StalledSocket() << "; }\n"
      << "    }\n  }\n}\n";
  auto nginx = ns.Start({.path = "nginx", .args = {"-p", site->dir_.Join("nginx"), "-c", site->dir_.Join("nginx.conf")}});
  if (!nginx) return base::Fail(nginx.error());
  site->nginx_ = std::move(*nginx);
  // A started process is not yet a listening one. Up to 100 tries with 0.05 s between them give it
  // about 5 s plus curl's own time. curl runs without -f, so an error status for / counts as an
  // answer too.
  auto answering = ns.Exec({"sh", "-c",
                            "for i in $(seq 100); do curl -so /dev/null --cacert " + trust +
                                " https://127.0.0.1:8443/ && exit 0; sleep 0.05; done; exit 1"});
  if (!answering) return base::Fail(base::Errorf("the release site does not answer: {}", answering.error()));
  return site;
}

namespace {

std::string listed(const std::vector<ReleaseFile>& files) {
  std::string list;
  for (const auto& file : files) {
    if (!list.empty()) list += ",";
    list += fmt::format(R"({{"platform":"{}","name":"{}","sha256":"{}","size":{}}})", file.platform, file.name,
                        base::Sha256Hex(file.bytes), file.bytes.size());
  }
  return list;
}

}  // namespace

std::string ReleaseSite::Manifest(const std::string& tag, const std::vector<ReleaseFile>& files,
                                  const std::vector<ReleaseFile>& packages) {
  if (packages.empty()) return fmt::format(R"({{"version":"{}","assets":[{}]}})", tag, listed(files));
  return fmt::format(R"({{"version":"{}","assets":[{}],"packages":[{}]}})", tag, listed(files), listed(packages));
}

void ReleaseSite::Publish(const std::string& tag, const std::vector<ReleaseFile>& files,
                          const std::vector<ReleaseFile>& packages) {
  for (const auto& file : files) Put(tag + "/" + file.name, file.bytes);
  for (const auto& file : packages) Put(tag + "/" + file.name, file.bytes);
  // The signature covers these exact bytes, so one string is both stored and signed. latest.txt is
  // left alone here: SetLatest has to be called for it.
  const std::string manifest = Manifest(tag, files, packages);
  Put(tag + "/trelm-update.json", manifest);
  Put(tag + "/trelm-update.json.sig", signer_.Sign(manifest));
}

void ReleaseSite::Put(const std::string& file, const std::string& bytes) {
  const std::string path = dir_.Join("www/releases/" + file);
  (void)base::MkdirAll(path.substr(0, path.rfind('/')), 0755);
  (void)base::WriteFileAtomic(path, bytes);
}

// The first call starts the server and later ones share it. The marker is written only once the
// server listens, so nginx is not sent to a socket that does not exist yet. The file itself has to
// be published as well, or the reply is a 404.
base::Status ReleaseSite::StallAfter(const std::string& file, std::size_t bytes) {
  if (!stalled_) {
    auto listening = StalledReplies::Listen(StalledSocket(), dir_.Join("www"));
    if (!listening) return base::Fail(listening.error());
    stalled_ = std::move(*listening);
  }
  Put(file + ".stall", std::to_string(bytes));
  return base::Ok();
}

// nginx logs a request when it ends, so a stalled download shows up only after its client has
// gone. Repeated requests are kept, and an unreadable log gives an empty list.
std::vector<std::string> ReleaseSite::Requests() const {
  std::vector<std::string> paths;
  auto log = base::ReadFile(dir_.Join("access.log"));
  if (!log) return paths;
  for (std::string_view line : base::Split(*log, "\n")) {
    const std::size_t start = line.find("\"GET ");
    if (start == std::string_view::npos) continue;
    // Skips the five characters of the quote, GET and the space: "GET /releases/latest.txt
    // HTTP/1.1" gives /releases/latest.txt.
    const std::string_view rest = line.substr(start + 5);
    const std::string_view path = rest.substr(0, rest.find(' '));
    if (path.starts_with("/releases/")) paths.emplace_back(path);
  }
  return paths;
}

}  // namespace trelm::testsupport
