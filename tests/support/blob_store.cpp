/*
 * Answers blob requests over HTTP from a map in memory, for tests that need a store to talk to.
 * Listen starts the server, whose handler passes each request to handle, and that picks the blob
 * or the list code by path. Put and Has reach the same map directly, so a test can plant or look
 * for a blob without a request. One mutex guards the map for both ways in.
 */
#include "blob_store.h"

#include <algorithm>

#include "base/context.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/url.h"

namespace trelm::testsupport {
namespace {

using base::http::Response;
using base::http::TextResponse;

// Both bounds are inclusive; capital letters are refused.
bool lowerHex(const std::string& text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Response text(int status, const std::string& body) { return TextResponse(status, body + "\n"); }

}  // namespace

base::Result<std::unique_ptr<TestBlobStore>> TestBlobStore::Listen(const std::string& address,
                                                                    Options options) {
  auto server = base::http::Server::ListenTcp(address);
  if (!server) return base::Fail(server.error());
  std::unique_ptr<TestBlobStore> store(new TestBlobStore(options));
  store->server_ = std::move(*server);
  // The handler keeps a bare pointer. It stays right when the caller moves the unique_ptr, because
  // the store itself does not move.
  TestBlobStore* self = store.get();
  store->server_->Serve(base::Context::Background(),
                        [self](const base::Context&, const base::http::Request& request) {
                          return self->handle(request);
                        });
  return store;
}

void TestBlobStore::Put(const std::string& id, std::string blob) {
  std::lock_guard lock(mu_);
  blobs_[id] = std::move(blob);
}

bool TestBlobStore::Has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return blobs_.contains(id);
}

Response TestBlobStore::handle(const base::http::Request& request) {
  constexpr std::string_view kBlob = "/v1/blob/";
  Response reply = request.path.starts_with(kBlob)
                       ? blob(request, request.path.substr(kBlob.size()))
                   : request.path == "/v1/list" && !options_.without_list
                       ? list(request)
                       : base::http::NotFoundResponse();
  if (options_.close_each) reply.headers.Set("Connection", "close");
  return reply;
}

Response TestBlobStore::blob(const base::http::Request& request, const std::string& id) {
  if (!lowerHex(id, 32, 32)) return text(400, "bad id");
  // Held until the reply is built, so a blob cannot change or vanish while it is copied.
  std::lock_guard lock(mu_);
  if (request.method == "GET") {
    auto found = blobs_.find(id);
    if (found == blobs_.end()) return text(404, "not found");
    Response reply{.status = 200, .body = found->second};
    reply.headers.Set("Content-Type", "application/octet-stream");
    return reply;
  }
  if (request.method == "PUT") {
    // A blob of exactly max_blob bytes is still accepted.
    if (request.body.size() > options_.max_blob) return text(413, "too large");
    if (request.body.empty()) return text(400, "empty");
    blobs_[id] = request.body;
    return Response{.status = 204};
  }
  if (request.method == "DELETE") {
    // Deleting an id that is not there also answers 204, so a repeated delete succeeds.
    blobs_.erase(id);
    return Response{.status = 204};
  }
  return text(405, "method not allowed");
}

Response TestBlobStore::list(const base::http::Request& request) {
  if (request.method != "GET") return text(405, "method not allowed");
  const std::string prefix = base::ParseQueryLenient(request.raw_query).Get("prefix");
  // A prefix needs at least 8 digits, so an empty one cannot list the whole store.
  if (!lowerHex(prefix, 8, 32)) return text(400, "bad prefix");
  base::json::Array ids;
  std::lock_guard lock(mu_);
  for (const auto& [id, blob] : blobs_) {
    // The limit is tested before adding, so the reply holds at most kStoreMaxListed ids and does
    // not say that more exist.
    if (ids.size() == kStoreMaxListed) break;
    if (id.starts_with(prefix)) ids.emplace_back(id);
  }
  return base::http::JsonResponse(
      200, base::json::Encode(base::json::Object().Add("ids", std::move(ids))).value());
}

}  // namespace trelm::testsupport
