/*
 * Sends one relay request to the Core as JSON over its Unix socket and turns the answer into a
 * response or an error. The request is validated before any connection work, and a 200 reply is
 * decoded. Other statuses become a sentinel or a message built from the reply's error code. The
 * HTTP status of the reply is separate from the status inside the decoded response, and both are
 * examined.
 */
#include "coreapi/blob_via.h"

#include <chrono>

#include "base/http_client.h"
#include "base/json_reader.h"

namespace trelm::coreapi {
namespace {

constexpr auto kBlobViaTimeout = std::chrono::seconds(45);

// Requests that a Core from before listing, deleting and batched reads refuses as bad.
bool needsNewCore(const BlobViaRequest& request) {
  // A GET without items is not among them, so a bad-request code for it stays an ordinary error.
  return request.method == "LIST" || request.method == "DELETE" ||
         (request.method == "GET" && !request.items.empty());
}

// The "error" of a failure reply; empty when the reply is not one.
std::string failureCode(const std::string& body) {
  // A body that is not JSON, or lacks the field, yields an empty code, and the caller then reports
  // the status alone.
  auto parsed = base::json::Parse(body);
  if (!parsed) return {};
  auto fields = base::json::Fields::Of(*parsed, "ControlResponse");
  if (!fields) return {};
  return fields->Get<std::string>("error").value_or("");
}

base::Error failed(const BlobViaRequest& request, int status, const std::string& body) {
  const std::string code = failureCode(body);
  // The code alone is ambiguous, so it is read as an unsupported call only for the request kinds
  // that an older Core refuses.
  if (code == "blob_via_bad_request" && needsNewCore(request)) {
    return base::Error(ErrBlobViaUnsupported);
  }
  if (code == "blob_via_busy" || code == "blob_via_change_pending") {
    return base::Errorf("the control plane /v0/blob-via returned {}: {}: {}", status, code,
                        base::Error(ErrBlobViaBusy));
  }
  if (!code.empty()) return base::Errorf("the control plane /v0/blob-via returned {}: {}", status, code);
  return base::Errorf("the control plane /v0/blob-via returned {}", status);
}

}  // namespace

base::Result<BlobViaResponse> BlobVia(const base::Context& ctx, const std::string& socket_path,
                                      const BlobViaRequest& request) {
  if (!ValidBlobViaRequest(request)) return base::Fail(ErrBlobViaMalformed);
  base::http::Request post{.method = "POST", .path = "/v0/blob-via"};
  post.headers.Set("Content-Type", "application/json");
  post.body = EncodeBlobViaRequest(request);
  const auto client = base::http::Client::Unix(
      socket_path, {.timeout = kBlobViaTimeout, .max_response_bytes = kMaxBlobViaReplyBytes});
  auto reply = client.Do(ctx, post);
  if (!reply) {
    return base::Fail(base::Errorf("the control plane /v0/blob-via did not answer: {}", reply.error()));
  }
  if (reply->status == 200) {
    auto response = DecodeBlobViaResponse(reply->body);
    if (!response) return base::Fail(base::Errorf("reading the /v0/blob-via answer: {}", response.error()));
    // Here the Core itself answered 200 and the 404 comes from inside its response. For methods
    // other than LIST such a 404 is handed to the caller as a normal response.
    if (request.method == "LIST" && response->status == 404) return base::Fail(ErrBlobStoreTooOld);
    return response;
  }
  // Decided before failed() is called, so the body's error code is not consulted for these two
  // statuses.
  if (reply->status == 404 || reply->status == 501) return base::Fail(ErrBlobViaUnsupported);
  return base::Fail(failed(request, reply->status, reply->body));
}

}  // namespace trelm::coreapi
