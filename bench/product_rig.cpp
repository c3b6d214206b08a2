/*
 * Builds a small network on one machine and runs the product inside it. Build goes strictly in
 * order, since each step uses what the earlier ones left: CPU split, two linked namespaces,
 * servers and their files, the product's config and resolver file, a PID namespace in the client,
 * then the Guardian and a separate proxy core. After that, callers steer the Guardian through Up,
 * Down and StatusField, which run curl against its Unix socket from inside the PID namespace. The
 * resolver file lives in the rig's folder and is bound into that namespace again after each
 * successful switch.
 */
#include "product_rig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/strings.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm::bench {
namespace {

using namespace std::chrono_literals;

// Shared by the Shadowsocks server, the link in the Guardian's config and the proxy core's
// outbound: all three must agree, or the tunnel cannot decrypt.
constexpr char kSecret[] = "product-bench-secret";
constexpr char kSocket[] = "/var/run/trelm/guardian.sock";

base::Status Need(bool ok, const std::string& what) {
  if (ok) return base::Ok();
  return base::Fail(base::Error(what));
}

// Keeps only whether the command succeeded, for callers that have no use for its output.
base::Status Ran(const base::Result<std::string>& ran) {
  if (!ran) return base::Fail(ran.error());
  return base::Ok();
}

}  // namespace

// A failed Build destroys the half-made rig here, so the destructor has to cope with members that
// were never set.
base::Result<std::unique_ptr<ProductRig>> ProductRig::Create(const ProductRigOptions& options) {
  std::unique_ptr<ProductRig> rig(new ProductRig());
  if (auto built = rig->Build(options); !built) return base::Fail(built.error());
  return rig;
}

// Protection is switched off while the Guardian can still answer; a failure is ignored, as a
// destructor cannot report it. The processes inside go before their PID namespace, and the servers
// before the network namespaces and the folder, which the members' reverse order of destruction
// releases last.
ProductRig::~ProductRig() {
  if (guardian_) (void)Down();
  proxy_core_.reset();
  guardian_.reset();
  pid_ns_.reset();
  peers_.reset();
}

base::Status ProductRig::Build(const ProductRigOptions& options) {
  // Checked before anything is built, so that a missing tool is reported by name and not as a
  // server that never listened.
  for (const char* tool : {"ss-server", "nginx", "dnsmasq", "curl", "openssl", "python3", "taskset"}) {
    if (!base::LookPath(tool)) return base::Fail(base::Error(fmt::format("{} is not installed: run scripts/setup.sh", tool)));
  }
  cpus_ = SplitCpus(AllowedCpus());
  // An empty server list means there is no split, and nothing is pinned. Otherwise this process is
  // pinned before it starts any other, because children inherit its CPUs; OnServerCpus then moves
  // chosen servers away.
  if (!cpus_.server.empty()) {
    if (auto kept = KeepThisProcessOn(cpus_.client); !kept) return kept;
  }
  auto server = testsupport::NetNamespace::Create();
  if (!server) return base::Fail(server.error());
  server_ = std::move(*server);
  // The `default` setting reaches only interfaces that appear later, so it has to come before
  // AddVeth.
  if (auto off = server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}); !off) return base::Fail(off.error());
  auto client = e2e::MakeCoreClientNamespace();
  if (!client) return base::Fail(client.error());
  client_ = std::move(*client);
  // The process id picks the third octet, from 1 to 250, so that rigs running side by side seldom
  // share a subnet: pid 1234 gives 234 + 1 = 235. The client's end is .1 and the server's is .2.
  const std::string subnet = "10.238." + std::to_string(::getpid() % 250 + 1) + ".";
  server_ip_ = subnet + "2";
  // At most five digits, which keeps the device names at eight characters, within Linux's limit of
  // 15.
  const std::string tag = std::to_string(::getpid() % 100000);
  if (auto linked = client_->AddVeth({.name = "pbc" + tag, .address = subnet + "1/24"},
                                     {.name = "pbs" + tag, .address = server_ip_ + "/24"}, server_.get());
      !linked) {
    return linked;
  }
  // Addresses on the server's loopback let its servers bind to them as if they were hosts
  // elsewhere; the client gets there by the default route below.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"ip", "addr", "add", web_ip_ + "/32", "dev", "lo"},
                                                                {"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}}) {
    if (auto added = server_->Exec(argv); !added) return base::Fail(added.error());
  }
  // Needs the veth pair in place, since the kernel refuses a gateway it cannot reach directly.
  if (auto routed = client_->Exec({"ip", "route", "add", "default", "via", server_ip_}); !routed) return base::Fail(routed.error());
  // nginx may start before its web folder is filled, because it opens files per request.
  // StartServers also opens the rig's folder to other users.
  if (auto served = StartServers(); !served) return served;
  if (auto written = WriteWebFiles(options.big_file_bytes); !written) return written;
  config_ = dir_.Join("config.yaml");
  if (auto written = base::WriteFileAtomic(
          config_, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) +
                       "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\ndns:\n  china: \"" + server_ip_ +
                       ":53\"\n");
      !written) {
    return written;
  }
  resolv_ = dir_.Join("resolv.conf");
  if (auto written = base::WriteFileAtomic(resolv_, "nameserver " + server_ip_ + "\n", {.mode = 0644}); !written) return written;
  auto pid_ns = e2e::PidNamespace::Start(*client_);
  if (!pid_ns) return base::Fail(pid_ns.error());
  pid_ns_ = std::move(*pid_ns);
  // The mount and the resolver binding both precede StartGuardian, so the Guardian never starts
  // against the machine's own log folder or resolver file.
  if (auto logs = pid_ns_->MountTmpfs("/var/log"); !logs) return logs;
  if (auto followed = FollowResolver(); !followed) return followed;
  if (auto started = StartGuardian(); !started) return started;
  return StartProxyCore();
}

base::Status ProductRig::StartServers() {
  if (::chmod(dir_.path().c_str(), 0755) != 0) return base::Fail(base::Error("cannot open the rig's folder to nginx"));
  if (!e2e::MakeProbeCertificate(dir_)) return base::Fail(base::Error("openssl could not make the probe's certificate"));
  peers_ = std::make_unique<e2e::Peers>(*server_);
  // ss-server's -d names its resolver: host names asked for through the tunnel are looked up in
  // the rig's own dnsmasq.
  peers_->Serve(OnServerCpus(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, {"-d", server_ip_})));
  peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
  // dnsmasq stays on the client's CPUs: the DNS rows compare the Core with a resolver on the
  // same machine.
  peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=" + server_ip_,
                 "--cache-size=0", fmt::format("--address=/{}/{}", kWebName, web_ip_),
                 fmt::format("--address=/{}/{}", kNamesZone, web_ip_), "--pid-file="});
  const std::string nginx_dir = dir_.Join("nginx");
  if (auto made = base::MkdirAll(nginx_dir, 0755); !made) return made;
  // Doubled braces are fmt's escape for literal ones. The temporary paths all point into the rig's
  // folder instead of nginx's built-in places, and a body limit of 0 means no limit, so the large
  // file can be sent to /sink.
  const std::string conf = fmt::format(
      "daemon off; worker_processes 2; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush on; client_max_body_size 0;\n"
      "  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;\n"
      "  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
      "  server {{ listen {1}:{2}; root {3};\n"
      "    location = /sink {{ return 204; }} }} }}\n",
      nginx_dir, web_ip_, kWebPort, dir_.Join("www"));
  if (auto written = base::WriteFileAtomic(nginx_dir + "/nginx.conf", conf, {.mode = 0644}); !written) return written;
  peers_->Serve(OnServerCpus({"nginx", "-p", nginx_dir, "-c", nginx_dir + "/nginx.conf"}));
  // Tried from the client's side, so success also proves the link and the default route.
  for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{{server_ip_, e2e::kSSPort}, {web_ip_, kWebPort}}) {
    if (!e2e::WaitAccepting(*client_, ip, port)) return base::Fail(base::Error(fmt::format("{}:{} never listened", ip, port)));
  }
  return base::Ok();
}

// taskset sets the CPUs and then becomes the given program, overriding the set inherited from this
// process: {"nginx", "-p"} turns into {"taskset", "-c", list, "nginx", "-p"}.
std::vector<std::string> ProductRig::OnServerCpus(std::vector<std::string> argv) const {
  if (cpus_.server.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", CpuList(cpus_.server)});
  return argv;
}

base::Status ProductRig::WriteWebFiles(std::uint64_t big_bytes) {
  const std::string www = dir_.Join("www");
  if (auto made = base::MkdirAll(www, 0755); !made) return made;
  if (auto written = base::WriteFileAtomic(www + "/small", "a small page\n", {.mode = 0644}); !written) return written;
  // A sparse file: nginx reads zeros from it as fast as from a written one, and the disk holds
  // nothing.
  big_file_bytes_ = big_bytes;
  const std::string big = www + "/big";
  // truncate only resizes a file that exists, so an empty one is made first.
  if (auto touched = base::WriteFileAtomic(big, "", {.mode = 0644}); !touched) return touched;
  if (auto sized = Need(::truncate(big.c_str(), static_cast<off_t>(big_bytes)) == 0, "cannot size the large file"); !sized) {
    return sized;
  }
  return ReadThrough(big);
}

// The page cache makes a sparse file's pages, zeroed, on the first read: read once here, so
// that the first figure of the first round does not pay nginx's zeroing of them alone.
base::Status ProductRig::ReadThrough(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error("cannot open " + path));
  std::vector<char> chunk(1 << 20);
  ssize_t got = 0;
  // Ends with 0 at the end of the file or -1 on an error; `got` keeps that value past the close
  // for the check below.
  while ((got = ::read(fd, chunk.data(), chunk.size())) > 0) {
  }
  ::close(fd);
  return Need(got == 0, "cannot read " + path);
}

// A bind mount of a file holds on to the inode, not the path. When the file is replaced by a
// rename, the mount would go on showing the old text, so Up and Down bind it afresh.
base::Status ProductRig::FollowResolver() { return pid_ns_->BindResolverFile(resolv_); }

// Usable only once Build has started the PID namespace. The assignment sets the whole list of
// added variables, it does not append to it.
base::ProcessSpec ProductRig::Inside(std::vector<std::string> argv) const {
  base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
  spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH, "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin"),
                  "TRELM_STANDIN_RESOLV_CONF=" + resolv_};
  return spec;
}

base::Result<std::string> ProductRig::RunInside(std::vector<std::string> argv, int seconds) const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(seconds));
  // argv is copied, not moved, because the error message below still needs its first element; it
  // must not be empty.
  base::ProcessSpec spec = Inside(argv);
  spec.stderr_to = base::Output::Capture();
  auto ran = base::RunProcess(ctx, std::move(spec));
  cancel();
  if (!ran) return base::Fail(ran.error());
  if (!ran->Success()) {
    return base::Fail(base::Error(fmt::format("{} failed: {}", argv.front(), base::TrimSpace(ran->error_output))));
  }
  return ran->output;
}

// The process gets a background context, so no deadline ends it and it runs until the destructor.
// It is stored before the wait: if the socket stays silent for 30 s, the destructor still finds it
// and cleans up.
base::Status ProductRig::StartGuardian() {
  if (auto made = base::MkdirAll(dir_.Join("standin"), 0700); !made) return made;
  base::ProcessSpec spec = Inside({TRELM_EXE_PATH, "guardian", "--config", config_, "--log-file", "/var/lib/trelm/guardian.log"});
  spec.stdout_to = base::Output::Discard();
  spec.stderr_to = base::Output::Discard();
  auto started = base::Process::Start(base::Context::Background(), std::move(spec));
  if (!started) return base::Fail(started.error());
  guardian_ = std::move(*started);
  return Need(e2e::WaitUntil([&] { return !StatusField("protection_state").empty(); }, 30s),
              "the Guardian never answered on its socket");
}

base::Status ProductRig::StartProxyCore() {
  // nlohmann reads a list of pairs that start with a string as an object, so the extra pair of
  // braces around inbounds and outbounds is what makes each an array of one object.
  const nlohmann::json config{
      {"log", {{"level", "warn"}, {"timestamp", false}}},
      {"inbounds", {{{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", kProxyCoreSocks}}}},
      {"outbounds",
       {{{"type", "shadowsocks"}, {"tag", "ss-out"}, {"server", server_ip_}, {"server_port", e2e::kSSPort},
         {"method", e2e::kSSMethod}, {"password", kSecret}}}}};
  const std::string path = dir_.Join("proxy-core.json");
  if (auto written = base::WriteFileAtomic(path, config.dump(), {.mode = 0644}); !written) return written;
  base::ProcessSpec spec = Inside({TRELM_SINGBOX_STANDIN_PATH, "run", "-c", path});
  spec.stdout_to = base::Output::Discard();
  spec.stderr_to = base::Output::Discard();
  auto started = base::Process::Start(base::Context::Background(), std::move(spec));
  if (!started) return base::Fail(started.error());
  proxy_core_ = std::move(*started);
  return Need(e2e::WaitUntil([&] { return e2e::Accepts(*client_, "127.0.0.1", kProxyCoreSocks); }, 30s),
              "the proxy core's SOCKS port never listened");
}

// curl's 5 s limit is shorter than the outer 10 s, so curl normally gives up by itself first.
// Strings come back without quotes and other values as JSON text: true gives "true" and null gives
// "null", which is not empty.
std::string ProductRig::StatusField(const std::string& key) const {
  auto body = RunInside({"curl", "-sS", "--max-time", "5", "--unix-socket", kSocket, "http://local/v1/status"}, 10);
  if (!body) return "";
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains(key)) return "";
  return parsed[key].is_string() ? parsed[key].get<std::string>() : parsed[key].dump();
}

// Unlike StatusField, passes -f, so an HTTP status of 400 or above becomes a failed command and
// reaches the caller as an error.
base::Status ProductRig::ApiCall(const std::string& method, const std::string& path) const {
  return Ran(RunInside({"curl", "-sSf", "--max-time", "90", "--unix-socket", kSocket, "-X", method, "http://local" + path}, 95));
}

// The resolver file is bound again only after the call succeeded; on a failure the earlier binding
// stays.
base::Status ProductRig::Up() {
  if (auto up = ApiCall("POST", "/v1/up"); !up) return up;
  return FollowResolver();
}

base::Status ProductRig::Down() {
  if (auto down = ApiCall("POST", "/v1/down"); !down) return down;
  return FollowResolver();
}

std::string ProductRig::Nameserver() const {
  auto text = base::ReadFile(resolv_);
  if (!text) return "";
  for (const std::string_view line : base::Split(*text, "\n")) {
    // The prefix with its space is 11 characters long. The first such line wins, and later ones
    // are ignored.
    if (line.starts_with("nameserver ")) return std::string(base::TrimSpace(line.substr(11)));
  }
  return "";
}

// `path` comes without a leading slash: "small" names /small.
std::string ProductRig::web_url(const std::string& path) const {
  return fmt::format("http://{}:{}/{}", kWebName, kWebPort, path);
}

}  // namespace trelm::bench
