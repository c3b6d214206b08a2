// The sync store as a proxy server runs it: the real `trelm server sync-store` on the
// server's own loopback inside a namespace, with its data folder at the system path, driven
// by curl; and the bounds that keep an anonymous client from filling or holding it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;
using testing::HasSubstr;

// The store's fixed address, without a closing slash, as paths are appended to it. SlowConnection
// repeats the address and port and has to change with it.
const std::string kStore = "http://127.0.0.1:51781";
// An identifier the store accepts: 32 hexadecimal digits in lower case. The listings below find it
// by its first eight, 01234567.
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kData = "/var/lib/trelm/sync";

// The status is 0 when curl did not run or got no HTTP answer, so it cannot be taken for a real
// reply.
struct CurlAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// SetUp makes the namespace but does not start the store, so a test can first plant files or mount
// a file system and then call StartStore. Curl and BlobFile both work inside the namespace.
class SyncStoreE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    if (!base::LookPath("curl")) GTEST_SKIP() << "curl is not installed";
    auto ns = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(ns) << ns.error().message();
    server_ = std::move(*ns);
  }

  // Returns once the store answers over HTTP. A fatal failure in here leaves just this method.
  void StartStore() {
    base::ProcessSpec spec{.path = TRELM_EXE_PATH, .args = {"server", "sync-store"}};
    spec.stdout_to = base::Output::Discard();
    // Lines may arrive while the test is running, so they are added and read under lines_mu_.
    spec.stderr_to = base::Output::Lines([this](std::string_view line) {
      std::lock_guard lock(lines_mu_);
      lines_.emplace_back(line);
    });
    auto store = server_->Start(std::move(spec));
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // A path the store does not know is enough to show that it is up, and it touches no blob.
    // Until the store listens, the status is 0 and the wait goes on.
    ASSERT_TRUE(e2e::WaitUntil([&] { return Curl({"-o", "/dev/null", kStore + "/"}).status == 404; }, 10s))
        << "the store did not start";
  }

  // curl inside the server's namespace; the status, content type and body it saw.
  CurlAnswer Curl(std::vector<std::string> args) {
    // The trailer starts with a line break of its own, so it is the last line even after a body
    // without one: "sealed" comes out as "sealed", then "200 application/octet-stream". The 20 s
    // limit lets curl give up before the 30 s limit on the run below.
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-w",
                                     "\n%{http_code} %{content_type}"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The leading "curl" is left out, since the path already names the program.
    base::ProcessSpec spec{.path = "curl", .args = {argv.begin() + 1, argv.end()}};
    auto ran = server_->Run(std::move(spec), 30s);
    if (!ran) return {};
    const std::string out = ran->output;
    // Bodies may hold line breaks themselves, as "not found\n" does, so the cut is at the last one
    // and the body keeps its own.
    const auto cut = out.rfind('\n');
    CurlAnswer answer{.body = out.substr(0, cut)};
    const std::string tail = out.substr(cut + 1);
    // atoi stops at the space, so "404 text/plain; charset=utf-8" gives 404. An answer without a
    // content type leaves nothing after the space.
    answer.status = std::atoi(tail.c_str());
    answer.content_type = std::string(base::TrimSpace(tail.substr(tail.find(' ') + 1)));
    return answer;
  }

  // Writes a file of `size` bytes, all `fill`, for curl to send with "@". The name holds the
  // process ID and `fill`, so a second call with the same letter in one test overwrites the first
  // file.
  std::string BlobFile(std::size_t size, char fill) {
    const std::string path = "/tmp/trelm-sync-e2e-" + std::to_string(::getpid()) + "-" + fill;
    auto made = server_->Exec({"sh", "-c", "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' '" +
                                               std::string(1, fill) + "' > " + path});
    EXPECT_TRUE(made) << made.error().message();
    created_.push_back(path);
    return path;
  }

  void TearDown() override {
    // The files are made inside the namespace and removed from outside it, which works because
    // /tmp is the same folder in both.
    for (const auto& path : created_) std::filesystem::remove(path);
  }

  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<base::Process> store_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> created_;
};

TEST_F(SyncStoreE2ETest, ServesTheProtocolOnTheLoopbackAndKeepsBlobsAsFiles) {
  if (IsSkipped()) return;
  StartStore();
  {
    std::lock_guard lock(lines_mu_);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0], "trelm sync store listening on 127.0.0.1:51781 (loopback only), data in " + kData);
  }
  const std::string blob = kStore + "/v1/blob/" + kID;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string content_type, body;
  };
  const std::string text = "text/plain; charset=utf-8";
  // The order matters: the missing blob is asked for before anything is stored, and the listings
  // rely on the accepted PUT. Deleting what is not there still gives 204. A POST to a malformed
  // identifier gives 400 and one to a good identifier 405, so the identifier is judged before the
  // method. A prefix of seven digits is too short, while eight and the full 32 are accepted.
  const Case cases[] = {
      {{"-X", "GET", blob}, 404, text, "not found\n"},
      {{"-X", "DELETE", blob}, 204, "", ""},
      {{"-X", "PUT", "--data-binary", "", blob}, 400, text, "empty\n"},
      {{"-X", "PUT", "--data-binary", "sealed", blob}, 204, "", ""},
      {{blob}, 200, "application/octet-stream", "sealed"},
      {{"-X", "POST", "--data-binary", "x", blob}, 405, text, "method not allowed\n"},
      {{"-X", "POST", "--data-binary", "x", kStore + "/v1/blob/0123456789ABCDEF0123456789abcdef"}, 400,
       text, "bad id\n"},
      {{kStore + "/v1/blob/0123456789ABCDEF0123456789abcdef"}, 400, text, "bad id\n"},
      {{kStore + "/v1/list"}, 400, text, "bad prefix\n"},
      {{kStore + "/v1/list?prefix=0123456"}, 400, text, "bad prefix\n"},
      {{kStore + "/v1/list?prefix=01234567"}, 200, "application/json", "{\"ids\":[\"" + kID + "\"]}\n"},
      {{kStore + "/v1/list?prefix=" + kID}, 200, "application/json", "{\"ids\":[\"" + kID + "\"]}\n"},
      {{"-X", "POST", kStore + "/v1/list?prefix=01234567"}, 405, text, "method not allowed\n"},
      {{kStore + "/v2/other"}, 404, text, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CurlAnswer answer = Curl(c.args);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // An empty content type in a case means that it is not checked.
    if (!c.content_type.empty()) {
      EXPECT_EQ(answer.content_type, c.content_type);
    }
  }
  // The mode and the size: readable by the owner alone, and 6 bytes for "sealed", so the file
  // holds the body and nothing more.
  EXPECT_EQ(server_->Exec({"stat", "-c", "%a %s", kData + "/" + kID}).value(), "600 6\n");
  EXPECT_EQ(server_->Exec({"stat", "-c", "%a", kData}).value(), "700\n");

  // Exactly MaxBlob is stored; one byte more is refused and the earlier blob stays.
  EXPECT_EQ(Curl({"-X", "PUT", "--data-binary", "@" + BlobFile(262144, 'a'), blob}).status, 204);
  // 262144 is 256 KiB; this body is one byte longer.
  const CurlAnswer over = Curl({"-X", "PUT", "--data-binary", "@" + BlobFile(262145, 'b'), blob});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "too large\n");
  EXPECT_EQ(server_->Exec({"stat", "-c", "%s", kData + "/" + kID}).value(), "262144\n");

  // Nothing of it listens beyond the loopback.
  const std::string listening = server_->Exec({"ss", "-Htln"}).value();
  EXPECT_THAT(listening, HasSubstr("127.0.0.1:51781"));
  EXPECT_THAT(listening, testing::Not(HasSubstr("0.0.0.0:51781")));
  EXPECT_THAT(listening, testing::Not(HasSubstr("*:51781")));
}

TEST_F(SyncStoreE2ETest, ListsTheNewestThousandOfFifteenHundredWithTiesByIdentifier) {
  if (IsSkipped()) return;
  StartStore();
  // Blob i is dated by touch to second i / 2, so pairs tie; the identifiers are shuffled
  // against the dates, so neither creation order nor name order gives the listing.
  struct Planted {
    std::string id;
    long second;
  };
  std::vector<Planted> planted;
  // The store is already running and may have made the folder; mkdir -p accepts that. The blobs
  // appear behind its back, so the listing has to come from the folder's present contents.
  std::string script = "set -e; mkdir -p -m 0700 " + kData + "; cd " + kData + "\n";
  for (int i = 0; i < 1500; ++i) {
    // 7919 and 1500 share no factor, so the 1500 identifiers are all different: i = 1 gives 419, i
    // = 2 gives 838, i = 4 gives 176. Eight characters and 24 decimal digits make the 32 an
    // identifier needs. The dates go in pairs, with i = 2 and i = 3 both at second 1'700'000'001.
    const Planted blob{.id = fmt::format("abcdef00{:024d}", (i * 7919) % 1500), .second = 1'700'000'000L + i / 2};
    script += "echo x > " + blob.id + "; touch -d @" + std::to_string(blob.second) + " " + blob.id + "\n";
    planted.push_back(blob);
  }
  const std::string script_path = "/tmp/trelm-sync-e2e-" + std::to_string(::getpid()) + "-plant.sh";
  ASSERT_TRUE(base::WriteFileAtomic(script_path, script));
  created_.push_back(script_path);
  auto made = server_->Exec({"sh", script_path}, 120s);
  ASSERT_TRUE(made) << made.error().message();
  // The order expected of the store: newest first, and within one second the smaller identifier
  // first. The newest pair, i = 1498 and 1499, has the numbers 662 and 1081 and is listed in that
  // order.
  std::sort(planted.begin(), planted.end(), [](const Planted& a, const Planted& b) {
    return a.second != b.second ? a.second > b.second : a.id < b.id;
  });
  std::string want = "{\"ids\":[";
  // The first thousand are i = 500 to 1499, which are 500 whole pairs, so the cut does not fall
  // between two blobs of the same second.
  for (std::size_t i = 0; i < 1000; ++i) want += (i ? ",\"" : "\"") + planted[i].id + "\"";
  want += "]}\n";
  const CurlAnswer listed = Curl({kStore + "/v1/list?prefix=abcdef00"});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, want);
}

TEST_F(SyncStoreE2ETest, PlantedLinksAndTemporaryFilesAreNeverListedOrFollowed) {
  if (IsSkipped()) return;
  StartStore();
  ASSERT_EQ(Curl({"-X", "PUT", "--data-binary", "b", kStore + "/v1/blob/" + kID}).status, 204);
  // Differs from kID in the last digit alone, so it is well formed and matches the prefix listed
  // below.
  const std::string link_id = "0123456789abcdef0123456789abcde0";
  // Plants a link under a valid identifier to a file outside the data folder, and a file named
  // with a leading dot and a suffix, as a half-written blob might be.
  ASSERT_TRUE(server_->Exec({"sh", "-c", "echo outside > /var/lib/trelm/secret && ln -s "
                                         "/var/lib/trelm/secret " + kData + "/" + link_id +
                                         " && echo t > " + kData + "/." + kID + ".4f2a"}));
  EXPECT_EQ(Curl({kStore + "/v1/list?prefix=01234567"}).body, "{\"ids\":[\"" + kID + "\"]}\n");
  // The link is answered like a blob that does not exist, though its target can be read.
  EXPECT_EQ(Curl({kStore + "/v1/blob/" + link_id}).status, 404);
  // The write is accepted, so it is the target's unchanged text, checked next, that shows it did
  // not go through the link.
  EXPECT_EQ(Curl({"-X", "PUT", "--data-binary", "new", kStore + "/v1/blob/" + link_id}).status, 204);
  EXPECT_EQ(server_->Exec({"cat", "/var/lib/trelm/secret"}).value(), "outside\n");
}

TEST_F(SyncStoreE2ETest, AFullFileSystemRefusesNewBlobsWithNothingWritten) {
  if (IsSkipped()) return;
  // A data folder on a small file system: 300 MiB, of which 256 must stay free.
  ASSERT_TRUE(server_->Exec({"mkdir", "-p", kData}));
  // Mounted before the store starts, so that its data folder is on the small file system from the
  // beginning.
  ASSERT_TRUE(server_->Exec({"mount", "-t", "tmpfs", "-o", "size=300m,mode=0700", "tmpfs", kData}));
  StartStore();
  const std::string fill = BlobFile(262144, 'f');
  int stored = 0;
  int refused_at = -1;
  // 300 MiB less the 256 to be kept free leaves 44, room for at most 176 blobs of 256 KiB, so a
  // refusal has to come before the 200th try.
  for (int i = 0; i < 200 && refused_at < 0; ++i) {
    // Room for 32 digits and the closing zero byte; i = 10 becomes 31 zeros and an "a".
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    const CurlAnswer answer = Curl({"-X", "PUT", "--data-binary", "@" + fill, kStore + "/v1/blob/" + id});
    if (answer.status == 204) {
      ++stored;
    } else {
      ASSERT_EQ(answer.status, 507);
      EXPECT_EQ(answer.body, "store full\n");
      refused_at = i;
    }
  }
  // Guards against a store that refuses far too early, which the loop alone would accept.
  ASSERT_GT(refused_at, 100);
  // -A counts names with a leading dot as well, so a temporary file left by the refused write
  // would show up as one too many.
  const std::string files = server_->Exec({"sh", "-c", "ls -A " + kData + " | wc -l"}).value();
  EXPECT_EQ(std::stoi(files), stored);
  // Replacing a stored blob is still allowed.
  EXPECT_EQ(Curl({"-X", "PUT", "--data-binary", "@" + fill, kStore + "/v1/blob/" + std::string(32, '0')}).status,
            204);
}

TEST_F(SyncStoreE2ETest, TwentyThousandBlobsFillTheStoreWithNothingMoreWritten) {
  if (IsSkipped()) return;
  // The quota's most, planted before the store starts.
  auto planted = server_->Exec({"bash", "-c",
                                "set -e; mkdir -p -m 0700 " + kData + "; cd " + kData +
                                    "; for ((i = 0; i < 20000; i++)); do printf -v id '%032x' $i; echo x > $id; done"},
                               120s);
  ASSERT_TRUE(planted) << planted.error().message();
  StartStore();
  // 32 digits again, and far above the highest planted number, 19999, so this is a new blob and
  // not a replacement.
  const std::string fresh = "ffffffff" + std::string(24, '0');
  const CurlAnswer refused = Curl({"-X", "PUT", "--data-binary", "new", kStore + "/v1/blob/" + fresh});
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, "store full\n");
  EXPECT_EQ(server_->Exec({"sh", "-c", "ls -A " + kData + " | wc -l"}).value(), "20000\n");
  // `test -e` ends with a failure when the file is missing, and Exec reports that as an error.
  EXPECT_FALSE(server_->Exec({"test", "-e", kData + "/" + fresh}));
  // Replacing a stored blob is still allowed.
  EXPECT_EQ(Curl({"-X", "PUT", "--data-binary", "again", kStore + "/v1/blob/" + std::string(32, '0')}).status, 204);
  EXPECT_EQ(server_->Exec({"cat", kData + "/" + std::string(32, '0')}).value(), "again");
}

// Connects from inside the namespace and sends half a request head, holding the connection.
int SlowConnection() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(51781)};
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // -1 stands for a connection that was not made; the test checks the held ones for it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // The empty line that ends a request head is missing, so the store has to go on waiting for the
  // rest.
  constexpr std::string_view kHalf = "GET /v1/list?prefix=01234567 HTTP/1.1\r\nHost: x\r\n";
  (void)::write(fd, kHalf.data(), kHalf.size());
  return fd;
}

// True when the peer closes the connection within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN};
  // Running out of time and a failed poll both count as not closed.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  // Reading 0 bytes is an orderly close and -1 a reset, and both mean the peer is gone. A byte
  // read means that it answered instead, which is not a close.
  return ::read(fd, &byte, 1) <= 0;
}

TEST_F(SyncStoreE2ETest, SlowClientsCannotHoldTheStore) {
  if (IsSkipped()) return;
  StartStore();
  std::vector<int> held;
  bool extra_closed = false;
  // A socket belongs to the namespace it was created in, so the connections are made inside. The
  // descriptors stay valid afterwards, which lets the checks below run outside.
  ASSERT_TRUE(server_->RunInside([&] {
    for (int i = 0; i < 64; ++i) held.push_back(SlowConnection());
    const int extra = SlowConnection();
    // 2 s is well under the 10 s limit on request heads, so a close this early comes from the
    // limit of 64 connections.
    extra_closed = ClosedWithin(extra, 2s);
    ::close(extra);
  }));
  EXPECT_TRUE(extra_closed) << "a 65th connection was served";
  for (int fd : held) ASSERT_GE(fd, 0);
  // The held connections end at the 10 s limit on request heads, and the store answers.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(held.front(), 15s));
  // Shows that the connection was really held for a while and not dropped at once. The clock
  // starts up to 2 s after the connections were made, so a bound of 5 s leaves room below the 10 s
  // limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  // The other held connections may end a little later than the first, so the store gets some time
  // to have a place free.
  EXPECT_TRUE(e2e::WaitUntil([&] { return Curl({kStore + "/v1/list?prefix=01234567"}).status == 200; }, 10s));
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace trelm
