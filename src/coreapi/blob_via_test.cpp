/*
 * Checks the blob relay from both ends: the request rules and the JSON codec as plain functions,
 * then the BlobVia client call over a real Unix socket. The client cases are rows of a table. Each
 * row starts a fixedCore, which checks the incoming POST and answers with the row's status and
 * body; the outcome is then compared with the message and sentinel the row expects.
 */
#include "coreapi/blob_via.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_server.h"

namespace trelm::coreapi {
namespace {

// Both ids are 32 lower-case hex digits, the exact form ValidBlobID accepts. They differ from the
// first digit on, so swapped items would show up in the JSON comparisons.
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kID2 = "fedcba9876543210fedcba9876543210";

// Repeats one valid id n times, so only the count or the body can make the batch invalid.
// Duplicate ids are no obstacle, as the rules look at each item alone.
std::vector<BlobItem> itemsOf(std::size_t n, const std::string& body = "") {
  return std::vector<BlobItem>(n, BlobItem{.id = kID, .body = body});
}
// Eight digits is the shortest prefix allowed, so these lists pass or fail on their length alone.
std::vector<std::string> prefixesOf(std::size_t n) { return std::vector<std::string>(n, "01234567"); }

struct ruleCase {
  const char* name;
  BlobViaRequest request;
  bool valid;
};

TEST(ValidBlobViaRequest, Rules) {
  const std::string L = "ss://server";
  // Limits are tried on both sides: 256 items pass and 257 fail, 64 prefixes pass and 65 fail.
  // Other rows combine fields that are fine alone but not together, such as an id with items.
  const ruleCase cases[] = {
      {"single GET", {.link = L, .method = "GET", .id = kID}, true},
      {"no link", {.method = "GET", .id = kID}, false},
      {"upper-case id", {.link = L, .method = "GET", .id = "0123456789ABCDEF0123456789ABCDEF"}, false},
      {"short id", {.link = L, .method = "GET", .id = kID.substr(1)}, false},
      {"GET with a body", {.link = L, .method = "GET", .id = kID, .body = "x"}, false},
      {"GET with id and items", {.link = L, .method = "GET", .id = kID, .items = itemsOf(1)}, false},
      {"GET with a prefix", {.link = L, .method = "GET", .id = kID, .prefix = "01234567"}, false},
      {"batch GET of 256", {.link = L, .method = "GET", .items = itemsOf(256)}, true},
      {"batch GET of 257", {.link = L, .method = "GET", .items = itemsOf(257)}, false},
      {"batch DELETE with bodies", {.link = L, .method = "DELETE", .items = itemsOf(2, "x")}, false},
      {"batch item with a bad id", {.link = L, .method = "DELETE", .items = {{.id = "nope"}}}, false},
      {"single PUT with an empty body", {.link = L, .method = "PUT", .id = kID}, true},
      {"batch PUT with bodies", {.link = L, .method = "PUT", .items = itemsOf(3, "x")}, true},
      {"batch PUT with a body beside", {.link = L, .method = "PUT", .body = "x", .items = itemsOf(1, "x")}, false},
      {"LIST one prefix", {.link = L, .method = "LIST", .prefix = "01234567"}, true},
      {"LIST 64 prefixes", {.link = L, .method = "LIST", .prefixes = prefixesOf(64)}, true},
      {"LIST 65 prefixes", {.link = L, .method = "LIST", .prefixes = prefixesOf(65)}, false},
      {"LIST both", {.link = L, .method = "LIST", .prefix = "01234567", .prefixes = prefixesOf(1)}, false},
      {"LIST neither", {.link = L, .method = "LIST"}, false},
      {"LIST short prefix", {.link = L, .method = "LIST", .prefix = "0123456"}, false},
      {"LIST prefix of 33", {.link = L, .method = "LIST", .prefix = kID + "0"}, false},
      {"LIST with an id", {.link = L, .method = "LIST", .id = kID, .prefix = "01234567"}, false},
      {"other method", {.link = L, .method = "POST", .id = kID}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidBlobViaRequest(c.request), c.valid) << c.name;
}

TEST(BlobIDHasPrefix, NeedsAValidID) {
  EXPECT_TRUE(BlobIDHasPrefix(kID, "01234567"));
  EXPECT_FALSE(BlobIDHasPrefix(kID, "11234567"));
  // This id is a valid prefix but has 8 digits instead of 32, so it is refused although it starts
  // with the text asked for.
  EXPECT_FALSE(BlobIDHasPrefix("01234567", "01234567"));
  // ListPrefixes does not check its input: one-letter prefixes go through, and a set prefix hides
  // the list beside it, a pair that ValidBlobViaRequest rejects.
  EXPECT_EQ(ListPrefixes({.prefix = "a", .prefixes = {"b"}}), std::vector<std::string>{"a"});
  EXPECT_EQ(ListPrefixes({.prefixes = {"b", "c"}}), (std::vector<std::string>{"b", "c"}));
}

TEST(BlobViaJson, KeyOrderBase64AndOmittedFields) {
  // The link holds a character that must be escaped, and the second item has no body so that the
  // null form is covered.
  const BlobViaRequest request{.link = "l<",
                               .method = "PUT",
                               .items = {{.id = kID, .body = "hi"}, {.id = kID2}}};
  const std::string json = EncodeBlobViaRequest(request);
  EXPECT_EQ(json, R"({"link":"l\u003c","method":"PUT","items":[{"id":")" + kID +
                      R"(","body":"aGk="},{"id":")" + kID2 + R"(","body":null}]})");
  // For the round trip to compare equal, the null body must come back as an empty string.
  EXPECT_EQ(DecodeBlobViaRequest(json).value(), request);

  // The item with status -1 has no body and loses the key altogether, unlike a request item, which
  // writes null.
  const BlobViaResponse response{.status = 207,
                                 .items = {{.id = kID, .status = 200, .body = "hi"},
                                           {.id = kID2, .status = -1}}};
  const std::string reply = EncodeBlobViaResponse(response);
  EXPECT_EQ(reply, R"({"status":207,"items":[{"id":")" + kID +
                       R"(","status":200,"body":"aGk="},{"id":")" + kID2 +
                       R"(","status":-1}]})");
  EXPECT_EQ(DecodeBlobViaResponse(reply).value(), response);

  // Decoding is looser than the request rules: the id "a" is accepted here. Bad base64, a number
  // where text belongs and empty input do fail.
  EXPECT_EQ(DecodeBlobViaRequest(R"({"link":"x","method":"GET","id":"a","extra":1})")->link, "x");
  EXPECT_FALSE(DecodeBlobViaRequest(R"({"link":"x","body":"not base64!"})").has_value());
  EXPECT_FALSE(DecodeBlobViaRequest(R"({"link":1})").has_value());
  EXPECT_FALSE(DecodeBlobViaRequest("").has_value());
}

// A Core's control socket answering every request with one fixed reply.
class fixedCore {
 public:
  fixedCore(int status, std::string body) {
    // Process id plus a running count gives parallel test processes, and successive cases in one
    // process, different sockets.
    path_ = (std::filesystem::temp_directory_path() /
             ("blobvia-" + std::to_string(::getpid()) + "-" + std::to_string(++count_) + ".sock"))
                .string();
    // A socket file left behind by an earlier process with the same id could make the bind fail,
    // so it is removed first.
    std::filesystem::remove(path_);
    server_ = base::http::Server::ListenUnix(path_).value();
    // The handler takes copies of status and body because it outlives the constructor.
    server_->Serve(base::Context::Background(),
                   [status, body](const base::Context&, const base::http::Request& request) {
                     EXPECT_EQ(request.method, "POST");
                     EXPECT_EQ(request.path, "/v0/blob-via");
                     EXPECT_EQ(request.headers.Get("Content-Type"), "application/json");
                     return base::http::JsonResponse(status, body);
                   });
  }
  ~fixedCore() {
    // The server goes first, so the file is removed once nothing serves on it.
    server_.reset();
    std::filesystem::remove(path_);
  }
  const std::string& path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
  std::unique_ptr<base::http::Server> server_;
};

struct clientCase {
  const char* name;
  BlobViaRequest request;
  int status;
  std::string body;
  const base::Sentinel* sentinel;  // null: no sentinel expected
  std::string message;             // "" when the call succeeds
};

TEST(BlobVia, RepliesAndTheirErrors) {
  const BlobViaRequest get{.link = "l", .method = "GET", .id = kID};
  const BlobViaRequest list{.link = "l", .method = "LIST", .prefix = "01234567"};
  const BlobViaRequest put{.link = "l", .method = "PUT", .id = kID, .body = "x"};
  // One error text can lead to different results: blob_via_unavailable means unsupported with 501
  // but is a plain failure with 503, and blob_via_bad_request means unsupported for a LIST but not
  // for a PUT.
  const clientCase cases[] = {
      {"a store answer", get, 200, R"({"status":404})", nullptr, ""},
      {"list of an old store", list, 200, R"({"status":404})", &ErrBlobStoreTooOld,
       ErrBlobStoreTooOld.text()},
      {"no route", get, 404, "{}", &ErrBlobViaUnsupported, ErrBlobViaUnsupported.text()},
      {"no runner", get, 501, R"({"status":"error","error":"blob_via_unavailable"})",
       &ErrBlobViaUnsupported, ErrBlobViaUnsupported.text()},
      {"bad request of a newer kind", list, 400,
       R"({"status":"error","error":"blob_via_bad_request"})", &ErrBlobViaUnsupported,
       ErrBlobViaUnsupported.text()},
      {"bad request of an old kind", put, 400,
       R"({"status":"error","error":"blob_via_bad_request"})", nullptr,
       "the control plane /v0/blob-via returned 400: blob_via_bad_request"},
      {"busy", get, 409, R"({"status":"error","error":"blob_via_busy"})", &ErrBlobViaBusy,
       "the control plane /v0/blob-via returned 409: blob_via_busy: " +
           std::string(ErrBlobViaBusy.text())},
      {"change pending", get, 409, R"({"status":"error","error":"blob_via_change_pending"})",
       &ErrBlobViaBusy,
       "the control plane /v0/blob-via returned 409: blob_via_change_pending: " +
           std::string(ErrBlobViaBusy.text())},
      {"stopping", get, 503, R"({"status":"error","error":"blob_via_unavailable"})", nullptr,
       "the control plane /v0/blob-via returned 503: blob_via_unavailable"},
      {"no error text", get, 502, "[]", nullptr, "the control plane /v0/blob-via returned 502"},
  };
  for (const auto& c : cases) {
    // Each row gets its own server, destroyed at the end of the turn, also on continue.
    fixedCore core(c.status, c.body);
    auto got = BlobVia(base::Context::Background(), core.path(), c.request);
    // Success concerns the relay, not the store: HTTP 200 carrying a store status of 404 is a
    // value, not an error.
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->status, 404) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << c.name;
    }
  }
}

TEST(BlobVia, AMalformedRequestNeverReachesTheCore) {
  // No socket exists at this path, so the kind of error tells how far the call got: "ABC" is
  // stopped by the request rules, while the valid id below gets as far as connecting.
  auto got = BlobVia(base::Context::Background(), "/nonexistent/core.sock",
                     {.link = "l", .method = "GET", .id = "ABC"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrBlobViaMalformed));

  auto unanswered = BlobVia(base::Context::Background(), "/nonexistent/core.sock",
                            {.link = "l", .method = "GET", .id = kID});
  ASSERT_FALSE(unanswered.has_value());
  // Only the start is compared, because the rest comes from the failed connection.
  EXPECT_TRUE(unanswered.error().message().starts_with(
      "the control plane /v0/blob-via did not answer: "))
      << unanswered.error().message();
}

}  // namespace
}  // namespace trelm::coreapi
