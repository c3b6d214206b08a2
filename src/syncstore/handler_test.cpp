/*
 * Drives a Handler in process, with no socket, over a folder inside a temporary directory. Do
 * plays the server's part: it splits the target, asks Admit, applies the body limit and only then
 * calls Serve, so the tests see the reply a client would get. Files the store did not write are
 * put straight into the folder, and Use swaps in a new Handler over the same folder, which stands
 * for a restart or another quota. Each test gets a fresh fixture, but the steps within a test
 * build on each other.
 */
#include "syncstore/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::syncstore {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const std::string kID = "0123456789abcdef0123456789abcdef";

class SyncStoreTest : public testing::Test {
 protected:
  // Keeps the server's order: a refusal from Admit wins over the body limit, and Serve runs only
  // when both let the request through.
  base::http::Response Do(std::string method, std::string target, std::string body = {}) {
    base::http::Request request{.method = std::move(method), .body = std::move(body)};
    const auto q = target.find('?');
    // With no '?' in the target q is npos, so substr(0, q) takes all of it and raw_query stays
    // empty.
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.raw_query = target.substr(q + 1);
    const auto admission = handler_->Admit(request);
    if (admission.refusal) return *admission.refusal;
    // Admit fills too_large for a PUT to a valid blob path; in these tests no other request has a
    // body long enough to get here.
    if (request.body.size() > admission.max_body_bytes) return *admission.too_large;
    return handler_->Serve(request);
  }
  std::string Dir() const { return tmp_.Join("sync"); }
  // A blob file written outside the store, dated `second` seconds into a fixed day.
  void Plant(const std::string& id, long second) {
    const std::string path = Dir() + "/" + id;
    ASSERT_TRUE(base::WriteFileAtomic(path, "b", {.sync_file = false, .sync_dir = false}).has_value());
    const struct timespec times[2] = {{1'790'000'000 + second, 0}, {1'790'000'000 + second, 0}};
    // Sets both the access and the modification time, since the listing order under test depends
    // on the file's age.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  void Use(Quota quota) { handler_ = std::make_unique<Handler>(Dir(), quota); }

  // Must stay above handler_: members are initialised in declaration order, and handler_'s
  // initialiser calls Dir(), which reads tmp_. Destruction runs the other way, so the handler goes
  // before its folder.
  base::TempDir tmp_;
  std::unique_ptr<Handler> handler_ =
      std::make_unique<Handler>(Dir(), Quota{.max_blobs = 4, .max_bytes = 1000, .min_free_bytes = 0});
};

MATCHER_P2(Answer, status, body, "") { return arg.status == status && arg.body == body; }

TEST_F(SyncStoreTest, RoutesAnswerAsTheProtocolSays) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::string blob_path = "/v1/blob/" + kID;
  // The rows run top to bottom against one store, so their order matters. The first DELETE meets
  // no blob and still gets 204, the refused empty PUT leaves nothing behind, "sealed" is then
  // stored for the GET and list rows, and the last two rows show that it is gone.
  const Case cases[] = {
      {"GET", blob_path, "", 404, "not found\n"},
      {"DELETE", blob_path, "", 204, ""},
      {"PUT", blob_path, "", 400, "empty\n"},
      {"PUT", blob_path, "sealed", 204, ""},
      {"GET", blob_path, "", 200, "sealed"},
      {"POST", blob_path, "", 405, "method not allowed\n"},
      {"POST", "/v1/blob/0123456789ABCDEF0123456789abcdef", "", 400, "bad id\n"},
      {"GET", "/v1/blob/0123456789ABCDEF0123456789abcdef", "", 400, "bad id\n"},
      {"GET", "/v1/blob/0123456789abcdef", "", 400, "bad id\n"},
      {"GET", blob_path + "/x", "", 400, "bad id\n"},
      {"GET", "/v1/list", "", 400, "bad prefix\n"},
      {"GET", "/v1/list?prefix=0123456", "", 400, "bad prefix\n"},
      {"GET", "/v1/list?prefix=0123456A", "", 400, "bad prefix\n"},
      {"GET", "/v1/list?prefix=01234567", "", 200, "{\"ids\":[\"" + kID + "\"]}\n"},
      {"GET", "/v1/list?prefix=" + kID, "", 200, "{\"ids\":[\"" + kID + "\"]}\n"},
      {"GET", "/v1/list?prefix=ffffffff", "", 200, "{\"ids\":[]}\n"},
      {"PUT", "/v1/list?prefix=01234567", "", 405, "method not allowed\n"},
      {"GET", "/v1/lists", "", 404, "404 page not found\n"},
      {"DELETE", blob_path, "", 204, ""},
      {"GET", blob_path, "", 404, "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto reply = Do(c.method, c.target, c.body);
    EXPECT_THAT(reply, Answer(c.status, c.reply));
    if (c.status == 200 && c.target.starts_with("/v1/blob/")) {
      EXPECT_EQ(reply.headers.Get("Content-Type"), "application/octet-stream");
    } else if (c.status == 200) {
      EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
    } else if (!c.reply.empty()) {
      // A 204 has no body, so its content type is left unchecked.
      EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(SyncStoreTest, FreshServerListsNothing) {
  EXPECT_THAT(Do("GET", "/v1/list?prefix=01234567"), Answer(200, "{\"ids\":[]}\n"));
  // Neither starting the store nor listing it may create the folder.
  EXPECT_FALSE(std::filesystem::exists(Dir()));
}

TEST_F(SyncStoreTest, StoresUpToMaxBlobAndKeepsTheEarlierBlobOnATooLargeOne) {
  // Raises the byte quota from the fixture's 1000 to 1 << 20 = 1048576, so that the blob size
  // limit decides the outcome and not the quota.
  Use({.max_bytes = 1 << 20, .min_free_bytes = 0});
  const std::string biggest(MaxBlob, 'x');
  EXPECT_EQ(Do("PUT", "/v1/blob/" + kID, biggest).status, 204);
  // One byte over the limit is answered from the admission, before Serve runs, so the blob stored
  // above is never touched.
  EXPECT_THAT(Do("PUT", "/v1/blob/" + kID, biggest + "y"), Answer(413, "too large\n"));
  EXPECT_EQ(Do("GET", "/v1/blob/" + kID).body, biggest);
  struct stat st {};
  ASSERT_EQ(::stat((Dir() + "/" + kID).c_str(), &st), 0);
  // The mask 07777 drops the file type bits of st_mode and leaves the permissions: owner only, for
  // the blob and for its folder.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SyncStoreTest, ListsTheNewestThousandTiesByIdentifier) {
  // Plant writes into the folder directly, and the store has not made it yet.
  std::filesystem::create_directories(Dir());
  for (int i = 0; i < 1500; ++i) {
    char id[33];
    // 8 fixed characters and 24 zero-padded digits make a valid 32-digit identifier; the 33rd byte
    // holds the terminator.
    std::snprintf(id, sizeof id, "abcdef00%024d", i);
    // Pairs of blobs share a second, so ties are ordered by identifier.
    Plant(id, i / 2);
  }
  const auto reply = Do("GET", "/v1/list?prefix=abcdef00");
  ASSERT_EQ(reply.status, 200);
  const std::string body = reply.body;
  // 1499 and 1498 are the newest second; 1498 sorts first.
  EXPECT_TRUE(body.starts_with("{\"ids\":[\"abcdef00000000000000000000001498\",\"abcdef00000000000000000000001499\","
                               "\"abcdef00000000000000000000001496\""))
      << body.substr(0, 200);
  // 999 commas separate 1000 identifiers, so 500 of the 1500 files are left out.
  EXPECT_EQ(std::count(body.begin(), body.end(), ','), 999);
  // The thousand newest are 1499 down to 500. The oldest pair still listed is 500 and 501, both
  // dated second 250, and the tie puts 500 first.
  EXPECT_TRUE(body.ends_with("\"abcdef00000000000000000000000500\",\"abcdef00000000000000000000000501\"]}\n"))
      << body.substr(body.size() - 100);
}

TEST_F(SyncStoreTest, ListsAndServesRegularBlobFilesOnly) {
  std::filesystem::create_directories(Dir());
  // Lies beside the store's folder, so its text can only be reached through the link made below.
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Join("secret"), "outside").has_value());
  const std::string link_id = "0123456789abcdef0123456789abcde0";
  std::filesystem::create_symlink(tmp_.Join("secret"), Dir() + "/" + link_id);
  std::filesystem::create_directories(Dir() + "/0123456789abcdef0123456789abcde1");
  // Opening a FIFO for reading normally blocks until a writer comes, so the GET below also shows
  // that such a name gets an answer and not a hang.
  ASSERT_EQ(::mkfifo((Dir() + "/0123456789abcdef0123456789abcde2").c_str(), 0600), 0);
  // This name and the next contain the wanted digits but are not 32 hexadecimal digits, so neither
  // may show up in the listing.
  ASSERT_TRUE(base::WriteFileAtomic(Dir() + "/." + kID + ".1a2b", "temp").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(Dir() + "/0123456789abcdef-notes", "x").has_value());
  ASSERT_EQ(Do("PUT", "/v1/blob/" + kID, "b").status, 204);

  EXPECT_THAT(Do("GET", "/v1/list?prefix=01234567"), Answer(200, "{\"ids\":[\"" + kID + "\"]}\n"));
  EXPECT_THAT(Do("GET", "/v1/blob/" + link_id), Answer(404, "not found\n"));
  EXPECT_THAT(Do("GET", "/v1/blob/0123456789abcdef0123456789abcde1"), Answer(404, "not found\n"));
  EXPECT_THAT(Do("GET", "/v1/blob/0123456789abcdef0123456789abcde2"), Answer(404, "not found\n"));
  // A write under the link's name replaces the link, never the file it points at.
  EXPECT_EQ(Do("PUT", "/v1/blob/" + link_id, "new").status, 204);
  EXPECT_EQ(base::ReadFile(tmp_.Join("secret")).value(), "outside");
  EXPECT_EQ(Do("GET", "/v1/blob/" + link_id).body, "new");
}

TEST_F(SyncStoreTest, RefusesNewBlobsBeyondTheQuotaWithNothingWritten) {
  // Fills the fixture's quota of 4 blobs; 31 letters and one digit make each identifier.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Do("PUT", "/v1/blob/" + std::string(31, 'a') + std::to_string(i), "blob").status, 204);
  }
  const std::string fifth = "/v1/blob/" + std::string(31, 'b') + "0";
  EXPECT_THAT(Do("PUT", fifth, "blob"), Answer(507, "store full\n"));
  EXPECT_EQ(Do("GET", fifth).status, 404);
  // Counts every entry in the folder, so a temporary file left by the refused write would show up
  // as a fifth.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Dir())) ++files;
  EXPECT_EQ(files, 4u);
  // Replacing a stored blob is still allowed; removing one makes room again.
  EXPECT_EQ(Do("PUT", "/v1/blob/" + std::string(31, 'a') + "0", "replaced").status, 204);
  EXPECT_EQ(Do("DELETE", "/v1/blob/" + std::string(31, 'a') + "1").status, 204);
  EXPECT_EQ(Do("PUT", fifth, "blob").status, 204);
  // A store started over a full folder counts what is there.
  Use({.max_blobs = 4, .max_bytes = 1000, .min_free_bytes = 0});
  // The folder now holds a0, a2, a3 and b0, named by first letter and last digit. Replacing a0
  // keeps the count at 4, while a1 would be a fifth blob and is refused.
  EXPECT_EQ(Do("PUT", "/v1/blob/" + std::string(31, 'a') + "0", "again").status, 204);
  EXPECT_THAT(Do("PUT", "/v1/blob/" + std::string(31, 'a') + "1", "blob"), Answer(507, "store full\n"));
  // The byte quota counts too: 1000 bytes in all.
  EXPECT_EQ(Do("DELETE", "/v1/blob/" + std::string(31, 'a') + "2").status, 204);
  // "again", "blob" and "blob" are left, 5 + 4 + 4 = 13 bytes in three blobs. The count would
  // allow a fourth, but 13 + 990 = 1003 passes the 1000 bytes.
  EXPECT_THAT(Do("PUT", "/v1/blob/" + std::string(31, 'c') + "0", std::string(990, 'x')),
              Answer(507, "store full\n"));
}

TEST_F(SyncStoreTest, KeepsFreeSpaceOnTheFileSystem) {
  // Asks for 2^62 bytes to stay free, more than a real file system has, so any new blob must be
  // refused whatever its size.
  Use({.min_free_bytes = std::uint64_t{1} << 62});
  EXPECT_THAT(Do("PUT", "/v1/blob/" + kID, "blob"), Answer(507, "store full\n"));
  // The free space rule stops writes only; listing goes on working.
  EXPECT_THAT(Do("GET", "/v1/list?prefix=01234567"), Answer(200, "{\"ids\":[]}\n"));
}

}  // namespace
}  // namespace trelm::syncstore
