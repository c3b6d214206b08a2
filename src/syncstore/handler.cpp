/*
 * Maps HTTP requests onto the blob folder, and the folder's results onto status codes. Admit works
 * from the head alone and either refuses the request or sets how large its body may be; Serve then
 * gets the whole request and routes it by path to Blob or List. Blob repeats the identifier and
 * size checks, so its limits hold even when Admit was not called first. A missing blob and a full
 * store have their own statuses, 404 and 507; other store failures become 500.
 */
#include "syncstore/handler.h"

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "syncstore/ids.h"

namespace trelm::syncstore {
namespace {

using base::http::Response;

constexpr std::string_view kBlobPath = "/v1/blob/";
// What a request other than a PUT may carry; the store reads no other body.
constexpr std::size_t kOtherBodyBytes = 4096;

Response Text(int status, std::string_view message) {
  return base::http::TextResponse(status, std::string(message) + "\n");
}

bool IsBlobPath(const std::string& path) { return path.starts_with(kBlobPath); }

// Call only when IsBlobPath holds: substr throws on a path shorter than the prefix. Text after an
// identifier stays in the result, so a trailing "/x" makes it 34 characters long and ValidID turns
// it down.
std::string IdOf(const std::string& path) { return path.substr(kBlobPath.size()); }

}  // namespace

Handler::Handler(std::string data_dir, Quota quota) : blobs_(std::move(data_dir), quota) {}

base::http::Admission Handler::Admit(const base::http::Request& head) const {
  base::http::Admission admission{.max_body_bytes = kOtherBodyBytes};
  if (!IsBlobPath(head.path)) return admission;
  if (!ValidID(IdOf(head.path))) {
    admission.refusal = Text(400, "bad id");
  } else if (head.method == "PUT") {
    admission.max_body_bytes = MaxBlob;
    admission.too_large = Text(413, "too large");
  }
  return admission;
}

Response Handler::Serve(const base::http::Request& request) {
  if (IsBlobPath(request.path)) return Blob(request, IdOf(request.path));
  if (request.path == "/v1/list") return List(request);
  return base::http::NotFoundResponse();
}

Response Handler::Blob(const base::http::Request& request, const std::string& id) {
  if (!ValidID(id)) return Text(400, "bad id");
  if (request.method == "GET") {
    auto blob = blobs_.Read(id);
    if (!blob) {
      return base::Is(blob.error(), ErrNotFound) ? Text(404, "not found") : Text(500, "read failed");
    }
    Response reply{.status = 200, .body = std::move(*blob)};
    reply.headers.Set("Content-Type", "application/octet-stream");
    return reply;
  }
  if (request.method == "PUT") {
    if (request.body.size() > MaxBlob) return Text(413, "too large");
    if (request.body.empty()) return Text(400, "empty");
    auto written = blobs_.Write(id, request.body);
    if (!written) {
      return base::Is(written.error(), ErrStoreFull) ? Text(507, "store full") : Text(500, "write failed");
    }
    return Response{.status = 204};
  }
  if (request.method == "DELETE") {
    // Removing an identifier that has no blob also ends in 204, so a client may repeat a DELETE.
    if (!blobs_.Remove(id)) return Text(500, "delete failed");
    return Response{.status = 204};
  }
  return Text(405, "method not allowed");
}

Response Handler::List(const base::http::Request& request) const {
  if (request.method != "GET") return Text(405, "method not allowed");
  // Without a prefix in the query the check below fails, so a listing has to name at least 8
  // digits.
  const std::string prefix = base::ParseQueryLenient(request.raw_query).Get("prefix");
  if (!ValidPrefix(prefix)) return Text(400, "bad prefix");
  auto ids = blobs_.List(prefix);
  if (!ids) return Text(500, "list failed");
  const auto body = base::json::Encode(base::json::Object().Add("ids", base::json::ArrayOf(*ids)));
  return base::http::JsonResponse(200, body.value());
}

}  // namespace trelm::syncstore
