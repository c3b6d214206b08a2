/*
 * Tests how a Linux executable is chosen from a manifest, checked and unpacked, and what a
 * deployment does when the release look-up or the host's own download fails. Archives are made
 * with the system's tar, and downloads are answered by lambdas. The failing look-up runs the real
 * code against a loopback port that refuses connections. Whole deployments go through
 * runServerDeploy with a FakeRemote, whose recorded calls show which route was taken, and look-ups
 * are counted to show that both routes share one.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/server/server_deploy.h"
#include "cli/server/server_deploy_testing.h"
#include "deploy/classify.h"

namespace trelm::cli {
namespace {

// A release archive whose "./trelm" holds `executable`.
std::string ArchiveHolding(const std::string& executable) {
  base::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before tar reads it.
  std::ofstream(dir.Join("trelm"), std::ios::binary) << executable;
  // Packed as "./trelm", with the leading "./", so the unpacking has to cope with that form of the
  // name.
  auto made = base::RunProcess(base::Context::Background(),
                               {.path = "tar", .args = {"-C", dir.path(), "-czf", dir.Join("a.tar.gz"), "./trelm"}});
  EXPECT_TRUE(made && made->Success());
  std::ifstream in(dir.Join("a.tar.gz"), std::ios::binary);
  std::stringstream archive;
  archive << in.rdbuf();
  return archive.str();
}

TEST(ReleaseAssetTest, PlatformAndChecksum) {
  // The checksums are mere fillers, as linuxAssetFor does not look at them. The mixed case of the
  // second platform checks that case is ignored.
  releasemanifest::Manifest manifest{.Version = "v1.0.0",
                                     .Assets = {{.Platform = "darwin/arm64", .Name = "mac.tar.gz", .SHA256 = "x"},
                                                {.Platform = "LINUX/AMD64", .Name = "linux.tar.gz", .SHA256 = "y"}}};
  EXPECT_EQ(linuxAssetFor(manifest, "amd64").value().Name, "linux.tar.gz");
  EXPECT_EQ(linuxAssetFor(manifest, "arm64").error().message(), "this release has no artifact for linux/arm64");

  const std::string data = "archive bytes";
  const std::string digest = base::Sha256Hex(data);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case digits, a leading blank and a line feed must all be tolerated.
  EXPECT_TRUE(verifyAssetBytes(data, {.Name = "a.tar.gz", .SHA256 = " " + upper + "\n"}).has_value());
  // Two blanks trim to nothing, which has to count as a missing checksum and not as a mismatch.
  EXPECT_EQ(verifyAssetBytes(data, {.Name = "a.tar.gz", .SHA256 = "  "}).error().message(),
            "the release manifest has no checksum for a.tar.gz — refusing to upload a binary that cannot be verified");
  // Has the length of a SHA-256 in hex but belongs to other data; the message must give the
  // manifest's value first and the file's second.
  const std::string other(64, '0');
  EXPECT_EQ(verifyAssetBytes(data, {.Name = "a.tar.gz", .SHA256 = other}).error().message(),
            fmt::format("the checksum of a.tar.gz does not match (the manifest says {}, the file is {}) — refusing "
                        "to upload it",
                        other, digest));
}

TEST(BuildLinuxBinaryTest, DownloadsChecksAndUnpacks) {
  const std::string archive = ArchiveHolding("ELF");
  const releaseSite site{.settings = {.release_base = "https://dl.example/releases"}, .client = {}};
  releasemanifest::Manifest manifest{
      .Version = "v2.0.0",
      .Assets = {{.Platform = "linux/amd64", .Name = "trelm_linux_amd64.tar.gz", .SHA256 = base::Sha256Hex(archive)}}};
  std::vector<std::string> asked;
  auto download = [&](const std::string& url) -> base::Result<std::string> {
    asked.push_back(url);
    return archive;
  };
  auto built = buildLinuxBinary(site, manifest, "amd64", "v2.0.0", download);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // The address is made of the release base, the tag and the asset's name, and is asked for once.
  EXPECT_EQ(asked, std::vector<std::string>{"https://dl.example/releases/v2.0.0/trelm_linux_amd64.tar.gz"});
  std::ifstream binary(*built);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(binary), {}), "ELF");
  // Masked to the permission bits and compared exactly, so an unexpected extra bit fails as well.
  EXPECT_EQ(std::filesystem::status(*built).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  // buildLinuxBinary leaves its folder to the caller, so the test removes the parent of the
  // returned file.
  std::filesystem::remove_all(std::filesystem::path(*built).parent_path());

  // The same archive under another checksum: the refusal comes after the download but before a
  // folder is made, so there is nothing to remove.
  manifest.Assets[0].SHA256 = std::string(64, 'a');
  auto refused = buildLinuxBinary(site, manifest, "amd64", "v2.0.0", download);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("refusing to upload it"), std::string::npos);
  // The manifest still holds the wrong checksum, yet the message is the download's, because that
  // failure returns first.
  auto failed = buildLinuxBinary(site, manifest, "amd64", "v2.0.0",
                                 [](const std::string&) -> base::Result<std::string> { return base::Fail(base::Error("404")); });
  EXPECT_EQ(failed.error().message(), "downloading trelm_linux_amd64.tar.gz: 404");
}

// A loopback port that refuses connections for as long as it is held: bound, never listening.
class RefusingPort {
 public:
  // The zeroed address asks for port 0, so the system picks a free port and getsockname reads it
  // back. SOCK_CLOEXEC keeps child processes from inheriting the descriptor and holding the port
  // longer.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Fails the test when called, for deployments that must stop before downloading here.
base::Result<std::string> NoDownload(const releaseSite&, const std::string& url) {
  ADD_FAILURE() << "downloaded " << url;
  return base::Fail(base::Error("no download in this test"));
}

bool AnyHolds(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// This machine's look-up of the release, with no way to the site: said once, as this machine's,
// and neither the host nor the upload is tried.
TEST(DeployReleaseLookupTest, ASiteThisMachineCannotReachEndsTheDeploymentInOneLine) {
  // Must live through both deployments below; once it is closed, another process could take the
  // port and answer.
  RefusingPort closed;
  const releaseSite site{.settings = {.release_base = fmt::format("https://127.0.0.1:{}/releases", closed.port())},
                         .client = {}};
  // The expected text is split around the system's own reason for the refusal, which the test only
  // prints if something else differs.
  const std::string said_first = fmt::format(
      "this machine could not look up the latest release: it could not reach the release site (Get "
      "\"https://127.0.0.1:{}/releases/latest.txt\": ",
      closed.port());
  const std::string said_last = "); check this machine's internet connection, then deploy again";
  const deployOptions options{.Host = "root@203.0.113.9"};

  int lookups = 0;
  deployRelease release(
      site,
      [&](const releaseSite& at) {
        ++lookups;
        return lookupVerifiedRelease(base::Context::Background(), at);
      },
      NoDownload);
  FakeRemote remote;
  std::vector<std::string> said;
  deployDeps deps = remote.Deps();
  // Set before useRelease, which takes its own copy of this function as the progress output.
  deps.out = [&](std::string_view line) { said.emplace_back(line); };
  useRelease(deps, release, deps.out);
  auto ran = runServerDeploy(options, deps);
  ASSERT_FALSE(ran.has_value());
  const std::string& text = ran.error().message();
  EXPECT_TRUE(text.starts_with(said_first) && text.ends_with(said_last)) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  // Checks that the failed look-up was not repeated by the upload route.
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE(AnyHolds(said, "could not fetch it")) << base::JoinStrings(said, "|");
  for (const auto& [program, args] : remote.calls) {
    // An scp call would mean the upload was tried, and "curl" in a last argument that the host was
    // told to download.
    EXPECT_NE(program, "scp");
    EXPECT_EQ(args.back().find("curl"), std::string::npos) << args.back();
  }

  // The menu's form: the download step, then one error of the network kind.
  FakeRemote menu_remote;
  FakeLister lister;
  deployRelease menu_release(
      site, [](const releaseSite& at) { return lookupVerifiedRelease(base::Context::Background(), at); },
      NoDownload);
  deployDeps menu_deps = menu_remote.Deps();
  // No progress function is given here; remoteFetchBinary calls one only if it is set.
  useRelease(menu_deps, menu_release, {});
  std::vector<deployEvent> events;
  EXPECT_FALSE(runDeployForMenu(base::Context::Background(), options, menu_deps, lister,
                                [&](const deployEvent& e) { events.push_back(e); })
                   .has_value());
  // One step before the download, the download step itself and the closing error; a "done" or a
  // second error would raise the count.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Step, "download");
  EXPECT_EQ(events[2].Event, "error");
  // Classify has to find the network kind from the message text, so this also guards the wording
  // of the look-up failure.
  EXPECT_EQ(events[2].Code, "unreachable");
  EXPECT_TRUE(events[2].Detail.starts_with(said_first) && events[2].Detail.ends_with(said_last)) << events[2].Detail;
  // The deployment ended before the recording, so the server list was neither read nor changed.
  EXPECT_TRUE(lister.calls.empty());
}

// The host could not download the release: the upload takes the release this machine found.
TEST(DeployReleaseLookupTest, TheUploadReusesTheFirstLookUp) {
  const std::string archive = ArchiveHolding("ELF for the host");
  const releaseSite site{.settings = {.release_base = "https://dl.example/releases"}, .client = {}};
  int lookups = 0;
  std::vector<std::string> downloads;
  deployRelease release(
      site,
      [&](const releaseSite&) -> base::Result<verifiedRelease> {
        ++lookups;
        // Only the archive's digest is given, since the manifest describes the archive and not the
        // executable inside it.
        return verifiedRelease{
            .tag = "v2.0.0",
            .manifest = {.Version = "v2.0.0",
                         .Assets = {{.Platform = "linux/amd64", .Name = "t.tar.gz", .SHA256 = base::Sha256Hex(archive)}}}};
      },
      [&](const releaseSite&, const std::string& url) -> base::Result<std::string> {
        downloads.push_back(url);
        return archive;
      });
  FakeRemote remote;
  // The look-up succeeds but the host's download fails with curl's exit status 6, which is the
  // case where the upload has to take over.
  remote.fetch_status = base::Fail(base::Error("exit status 6: curl: (6) Could not resolve host: dl.example"));
  std::vector<std::string> said;
  deployDeps deps = remote.Deps();
  deps.out = [&](std::string_view line) { said.emplace_back(line); };
  useRelease(deps, release, deps.out);
  auto ran = runServerDeploy({.Host = "root@203.0.113.9"}, deps);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  // Both routes asked for the release, and the second got the stored answer.
  EXPECT_EQ(lookups, 1);
  // The one download made on this machine, for the upload, uses the tag and name from that same
  // look-up.
  EXPECT_EQ(downloads, std::vector<std::string>{"https://dl.example/releases/v2.0.0/t.tar.gz"});
  EXPECT_TRUE(AnyHolds(said, "The remote host could not fetch it (exit status 6: curl: (6) Could not resolve host"))
      << base::JoinStrings(said, "|");
  bool uploaded = false;
  // Looks for the digest of the unpacked executable, not of the archive: a command sent to the
  // host must name the very bytes that were uploaded.
  bool placed_what_was_checked = false;
  for (const auto& [program, args] : remote.calls) {
    // Gathered over all calls, because the copy and the command with the digest are separate ones.
    uploaded = uploaded || program == "scp";
    placed_what_was_checked = placed_what_was_checked ||
                              args.back().find(base::Sha256Hex("ELF for the host")) != std::string::npos;
  }
  EXPECT_TRUE(uploaded);
  EXPECT_TRUE(placed_what_was_checked);
}

}  // namespace
}  // namespace trelm::cli
