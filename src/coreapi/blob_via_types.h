// The bodies of the blob relay ("/v0/blob-via"): what a caller asks the Core to do on another
// server's sync store, what comes back, and the request rules both sides check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::coreapi {

inline constexpr std::size_t kMaxBlobItems = 256;
inline constexpr std::size_t kMaxBlobPrefixes = 64;

struct BlobItem {
  std::string id;
  std::string body;

  bool operator==(const BlobItem&) const = default;
};

struct BlobViaRequest {
  std::string link;  // the server whose store is wanted
  std::string udp;   // that server's UDP link, kept reachable too
  std::string method;  // "LIST", "GET", "PUT" or "DELETE"
  std::string id;      // a single request's blob
  std::string body;    // a single PUT's content
  std::vector<BlobItem> items;  // a batch
  std::string prefix;
  std::vector<std::string> prefixes;

  bool operator==(const BlobViaRequest&) const = default;
};

struct BlobItemResult {
  std::string id;
  // The store's status; -1 not sent (reply budget used up); 0 not sent or failed after a
  // store failure in the batch.
  int status = 0;
  std::string body;

  bool operator==(const BlobItemResult&) const = default;
};

struct BlobViaResponse {
  // The store's status of a single request; 207 for a batch; 200 for a completed list or
  // the store's status of a list request that did not answer 200.
  int status = 0;
  std::string body;
  std::vector<BlobItemResult> items;
  std::vector<std::string> ids;

  bool operator==(const BlobViaResponse&) const = default;
};

// Exactly 32 lower-case hexadecimal digits.
bool ValidBlobID(std::string_view id);
// 8 to 32 lower-case hexadecimal digits.
bool ValidBlobPrefix(std::string_view prefix);
bool BlobIDHasPrefix(std::string_view id, std::string_view prefix);
bool ValidBlobViaRequest(const BlobViaRequest& request);
// ["prefix"] when it is set, else "prefixes".
std::vector<std::string> ListPrefixes(const BlobViaRequest& request);

namespace detail {
// At most 256 items, each with a valid id, and no bodies unless allowed.
bool validBlobItems(const std::vector<BlobItem>& items, bool bodies_allowed);
}  // namespace detail

// JSON with the keys in their fixed order, bytes as standard base64, empty fields omitted
// (a batch item's body is always written, as null when empty).
std::string EncodeBlobViaRequest(const BlobViaRequest& request);
std::string EncodeBlobViaResponse(const BlobViaResponse& response);
// One JSON value; keys not listed are ignored.
base::Result<BlobViaRequest> DecodeBlobViaRequest(std::string_view json);
base::Result<BlobViaResponse> DecodeBlobViaResponse(std::string_view json);

}  // namespace trelm::coreapi
