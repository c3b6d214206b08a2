/*
 * Exercises downloading, unpacking and installing proxy cores against servers on the loopback
 * interface. FileServer gives well-formed replies and counts requests, RawServer gives broken or
 * absent ones, and MakeZip builds archives in memory. The first tests call the detail functions
 * directly; those on the DownloadedCore fixture go through EnsureBrook and EnsureSingbox and
 * inspect the files left in the data directory. The last test pins the advice shown when a build
 * carries no core.
 */
#include "provision/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/file.h"
#include "base/http_server.h"
#include "base/thread.h"
#include "provision/provision.h"
#include "provision/zip.h"

namespace trelm::provision {
namespace {

using std::chrono::seconds;

using Files = std::map<std::string, std::string>;

// Serves fixed bodies by path on 127.0.0.1; other paths get 404. Counts requests.
class FileServer {
 public:
  // Paths in `redirects` answer 302 to the path they map to.
  explicit FileServer(Files files, Files redirects = {}) {
    // Port 0 lets the system choose a free port, which URL then reads back through Address.
    auto server = base::http::Server::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(base::Context::Background(),
                   [files = std::move(files), redirects = std::move(redirects),
                    requests = requests_](const base::Context&,
                                          const base::http::Request& request) {
                     ++*requests;
                     // Redirects are looked up before files, so a path present in both answers
                     // 302.
                     if (auto to = redirects.find(request.path); to != redirects.end()) {
                       base::http::Response moved{.status = 302};
                       moved.headers.Set("Location", to->second);
                       return moved;
                     }
                     auto found = files.find(request.path);
                     if (found == files.end()) return base::http::NotFoundResponse();
                     return base::http::Response{.status = 200, .body = found->second};
                   });
  }
  std::string URL(const std::string& path) const { return "http://" + server_->Address() + path; }
  int requests() const { return requests_->load(); }

 private:
  // Shared with the handler, which holds its own reference, so the counter outlives whichever of
  // the two goes first.
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<base::http::Server> server_;
};

// A zip archive of the entries (path → content).
std::string MakeZip(const Files& entries) {
  // The finished archive must fit in this 1 MiB buffer, as libarchive does not grow it; the test
  // contents are a few bytes each.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open_memory(writer, out.data(), out.size(), &used);
  for (const auto& [path, content] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  // Closing the writer adds the zip's central directory, so used holds the final length only after
  // archive_write_close.
  out.resize(used);
  return out;
}

// Accepts one connection, reads the request and answers with `reply`, then hangs up; with
// an empty reply it answers nothing and waits for the client to give up.
class RawServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns. Port 0 asks for a free port and getsockname tells which one was
  // given.
  explicit RawServer(std::string reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = base::Thread([this, reply = std::move(reply)] {
      int peer = ::accept(listener_, nullptr, nullptr);
      // Also the way out when no client ever came: the destructor's shutdown makes accept fail.
      if (peer < 0) return;
      char buffer[4096];
      (void)::read(peer, buffer, sizeof buffer);
      if (reply.empty()) {
        // Blocks until the client closes its end, which holds the connection open without a reply;
        // the write that follows then has zero bytes to send.
        while (::read(peer, buffer, sizeof buffer) > 0) {
        }
      }
      (void)::write(peer, reply.data(), reply.size());
      ::close(peer);
    });
  }
  // Shutdown wakes a thread still waiting in accept, and the descriptor is closed after the join,
  // so the thread cannot use a number the system has already given to something else.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.Join();
    ::close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/core"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  base::Thread thread_;
};

TEST(DownloadBinary, AcceptsOnlyTheConfiguredDigest) {
  // "/latest" redirects to "/brook", so the digest is checked on the body of the target.
  FileServer server(Files{{"/brook", "brook executable"}}, Files{{"/latest", "/brook"}});
  std::string good = base::Sha256Hex("brook executable");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  for (const char* path : {"/brook", "/latest"}) {
    SCOPED_TRACE(path);
    auto fetched = detail::DownloadBinary(server.URL(path), good, "brook", seconds(10));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(*fetched, "brook executable");
  }

  // One wrong digest, and the right one in upper case; the message repeats the expected text as
  // configured and the actual digest in lower case.
  for (const std::string& expected : {std::string(64, '0'), upper}) {
    SCOPED_TRACE(expected);
    auto refused = detail::DownloadBinary(server.URL("/brook"), expected, "brook", seconds(10));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "brook SHA256 不匹配: 期望 " + expected + " 实得 " + good);
  }
}

TEST(DownloadBinary, ReportsEachWayTheFetchFails) {
  FileServer server(Files{});
  RawServer truncating("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  RawServer silent("");
  // Each case stops at a different stage. The silent server runs into the timeout, "/missing" gets
  // a status, and port 1 is expected to refuse the connection. The truncating server promises 100
  // bytes and sends 5, which fails after the headers and so takes the "读" wording. The ftp address
  // is refused by the protocol list before any connection.
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {silent.URL(), "下载 sing-box: Get \"" + silent.URL() + "\": Operation timed out"},
      {server.URL("/missing"), "下载 sing-box: HTTP 404"},
      {"http://127.0.0.1:1/sing-box", "下载 sing-box: Get \"http://127.0.0.1:1/sing-box\": "},
      {truncating.URL(), "读 sing-box 响应: Get \"" + truncating.URL() + "\": "},
      {"ftp://127.0.0.1/sing-box", "下载 sing-box: Get \"ftp://127.0.0.1/sing-box\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // No case gets as far as the digest check, so the digest passed here has no effect; the short
    // timeout keeps the silent case quick.
    auto fetched = detail::DownloadBinary(c.url, std::string(64, '0'), "sing-box",
                                          std::chrono::milliseconds(300));
    ASSERT_FALSE(fetched.has_value());
    // Just the start is compared where the rest of the message is libcurl's own wording.
    EXPECT_TRUE(fetched.error().message().starts_with(c.prefix)) << fetched.error().message();
  }
}

TEST(DefaultDownloadURL, NamesTheReleaseFileOfTheCarriedVersion) {
  EXPECT_EQ(detail::DefaultDownloadURL("brook", "v20270101", "darwin", "amd64").value(),
            "https://github.com/txthinking/brook/releases/download/v20270101/brook_darwin_amd64");
  EXPECT_EQ(detail::DefaultDownloadURL("sing-box", "v1.14.3", "windows", "amd64").value(),
            "https://github.com/SagerNet/sing-box/releases/download/v1.14.3/"
            "sing-box-1.14.3-windows-amd64.zip");
  // Outside Windows a known sing-box version is still not enough for a default address.
  EXPECT_FALSE(detail::DefaultDownloadURL("sing-box", "1.14.3", "darwin", "amd64").has_value());
}

TEST(ExtractZipEntry, FindsTheEntryByItsLastPathElement) {
  // In "release/sing-box-old/x" the last element is "x", so a directory whose name begins with the
  // wanted one must not match.
  std::string zip = MakeZip({{"release/README", "read me"},
                             {"release/sing-box-old/x", "not it"},
                             {"release/sing-box", "the executable"}});
  auto found = detail::ExtractZipEntry(zip, "sing-box");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, "the executable");

  auto missing = detail::ExtractZipEntry(zip, "sing-box.exe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "zip 内未找到 sing-box.exe");

  auto garbage = detail::ExtractZipEntry("this is not an archive", "sing-box");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().message().starts_with("读 zip: ")) << garbage.error().message();
}

// Supplies an Environment free of the machine's state: no free-space figure, not root, and a
// generous timeout. The data directory is only a path inside the temporary one; Ensure has to
// create it.
class DownloadedCore : public ::testing::Test {
 protected:
  std::string DataDir() const { return dir_.Join("data"); }
  Environment env_{.free_space = [](const std::string&) { return std::nullopt; },
                   .running_as_root = [] { return false; },
                   .download_timeout = seconds(10)};
  base::TempDir dir_;
};

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so an
// unexpected special bit fails the comparison too.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(DownloadedCore, DownloadsOnceAndReusesWhileTheMarkerHoldsTheDigest) {
  FileServer server(Files{{"/brook_darwin_amd64", "brook v2"}});
  ExecutableSource source{.data_dir = DataDir(),
                          .download_url = server.URL("/brook_darwin_amd64"),
                          .sha256 = base::Sha256Hex("brook v2")};
  // The first round downloads and writes the marker; the second finds the marker equal to the
  // digest and the file in place, so the server sees one request in total.
  for (int start = 0; start < 2; ++start) {
    auto path = EnsureBrook(source, env_);
    ASSERT_TRUE(path.has_value()) << path.error().message();
    EXPECT_EQ(*path, DataDir() + "/brook");
  }
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(base::ReadFile(DataDir() + "/brook").value(), "brook v2");
  EXPECT_EQ(ModeOf(DataDir() + "/brook"), 0755);
  EXPECT_EQ(base::ReadFile(DataDir() + "/.brook-src").value(), source.sha256);
  EXPECT_EQ(ModeOf(DataDir() + "/.brook-src"), 0644);
}

// Both ways of failing must leave the data directory created but empty: neither an executable nor
// a marker that a later start could take as valid.
TEST_F(DownloadedCore, WritesNothingForAFailedDownload) {
  FileServer server(Files{{"/brook", "tampered"}});
  struct Case {
    std::string sha256;
    std::string message;
  } cases[] = {
      {std::string(64, 'a'), "brook SHA256 不匹配: 期望 " + std::string(64, 'a') + " 实得 " +
                                 base::Sha256Hex("tampered")},
      {"", "拒绝下载 brook: 未配置 brook_sha256,无法校验下载的文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto path = EnsureBrook({.data_dir = DataDir(), .download_url = server.URL("/brook"),
                             .sha256 = c.sha256},
                            env_);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message(), c.message);
    EXPECT_TRUE(std::filesystem::is_empty(DataDir()));
  }
  // The wrong digest costs one request; the missing one is refused before the server is contacted.
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(DownloadedCore, TakesSingboxOutOfAZipAddress) {
  std::string zip = MakeZip({{"sing-box-1.14.3-darwin-amd64/sing-box", "sing-box bytes"}});
  std::string empty_zip = MakeZip({{"other/file", "x"}});
  // The upper-case ".ZIP" checks that the suffix is recognised whatever its case.
  FileServer server(Files{{"/release.ZIP", zip}, {"/empty.zip", empty_zip}, {"/plain", zip}});

  auto path = EnsureSingbox(
      {.data_dir = DataDir(), .download_url = server.URL("/release.ZIP"), .sha256 = base::Sha256Hex(zip)},
      env_);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(base::ReadFile(*path).value(), "sing-box bytes");

  // Without ".zip" the download is the executable itself.
  auto plain = EnsureBrook(
      {.data_dir = DataDir(), .download_url = server.URL("/plain"), .sha256 = base::Sha256Hex(zip)},
      env_);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The whole archive is installed unchanged: the address has no ".zip" suffix, and brook is not
  // unpacked in any case.
  EXPECT_EQ(base::ReadFile(*plain).value(), zip);

  // The digest is that of the archive and matches, so the failure comes from unpacking: a correct
  // download without the wanted entry is still refused.
  auto missing = EnsureSingbox({.data_dir = dir_.Join("other"),
                                .download_url = server.URL("/empty.zip"),
                                .sha256 = base::Sha256Hex(empty_zip)},
                               env_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "解压 sing-box: zip 内未找到 sing-box");
}

// A digest is configured in both calls, so the failure comes from having no address. sing-box has
// a version but no default address on this platform, and brook lacks the version its address
// needs.
TEST_F(DownloadedCore, WithoutCarriedBytesOrAddress) {
  auto singbox = EnsureSingbox({.data_dir = DataDir(), .carried_version = "1.14.3",
                                .sha256 = std::string(64, '0')},
                               env_);
  ASSERT_FALSE(singbox.has_value());
  EXPECT_EQ(singbox.error().message(), "reality 传输需要内嵌 sing-box、singbox_url 或 singbox_bin");

  auto brook = EnsureBrook({.data_dir = DataDir(), .sha256 = std::string(64, '0')}, env_);
  ASSERT_FALSE(brook.has_value());
  EXPECT_EQ(brook.error().message(),
            "无内嵌 brook 且无下载地址(brook 版本未知);设 config brook_url 或 brook 本地路径");
  // Both are told apart from other failures, so the caller can name the link and the core.
  EXPECT_TRUE(base::Is(singbox.error(), ErrCoreNotCarried));
  EXPECT_TRUE(base::Is(brook.error(), ErrCoreNotCarried));
}

TEST(MissingCoreSentence, NamesTheLinkTheCoreAndHowToAddIt) {
  EXPECT_EQ(MissingCoreSentence("shadowsocks", "sing-box"),
            "this shadowsocks link is carried by the sing-box proxy core, and this build of trelm "
            "carries none. Add one: build trelm with -DTRELM_SINGBOX_BIN=<path to a sing-box "
            "executable>, or name a local one in the configuration (singbox_bin: <path>), or a "
            "download of it (singbox_url and singbox_sha256)");
  // brook's setting for a local path is plain "brook", without the "_bin" that sing-box's has.
  EXPECT_THAT(MissingCoreSentence("brook", "brook"),
              testing::HasSubstr("-DTRELM_BROOK_BIN=<path to a brook executable>, or name a local "
                                 "one in the configuration (brook: <path>), or a download of it "
                                 "(brook_url and brook_sha256)"));
}

}  // namespace
}  // namespace trelm::provision
